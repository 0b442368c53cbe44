export default {
  en: {
    title: "Accessibility permission required",
    desc: "Enable Marlune in System Settings → Privacy & Security → Accessibility. Hotkeys will work immediately after granting access.",
    openSettings: "Open System Settings",
    dismiss: "Dismiss",
  },
  zh: {
    title: "需要辅助功能权限",
    desc: "请在「系统设置 → 隐私与安全性 → 辅助功能」中勾选 Marlune。授权后快捷键将自动生效，无需重启。",
    openSettings: "打开系统设置",
    dismiss: "暂时关闭",
  },
};

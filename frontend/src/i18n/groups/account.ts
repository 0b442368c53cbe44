export default {
  en: { logout: "Log out", termsOfService: "Terms of Service", privacyPolicy: "Privacy Policy" },
  zh: { logout: "退出登录", termsOfService: "服务条款", privacyPolicy: "隐私政策" },
};

export default {
  en: { loading: "Loading...", verifying: "Verifying login status" },
  zh: { loading: "加载中...", verifying: "正在验证登录状态" },
};

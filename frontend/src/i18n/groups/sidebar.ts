export default {
  en: { home: "Home", history: "History", settings: "Settings", account: "Account" },
  zh: { home: "首页", history: "历史记录", settings: "设置", account: "账户" },
};

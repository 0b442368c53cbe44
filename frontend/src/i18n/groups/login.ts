export default {
  en: {
    title: "Welcome to Marlune",
    subtitle: "Speak, don't type",
    google: "Continue with Google",
    email: "Continue with Email",
    terms: "By signing up, you agree to our <termsLink>Terms of Service</termsLink> and <privacyLink>Privacy Policy</privacyLink>",
    waitingCallback: "Complete login in browser to continue",
  },
  zh: {
    title: "欢迎使用 Marlune",
    subtitle: "说话，不要打字",
    google: "使用 Google 继续",
    email: "使用电子邮件继续",
    terms: "注册即表示您同意<termsLink>服务条款</termsLink>和<privacyLink>隐私政策</privacyLink>",
    waitingCallback: "在浏览器中完成登录后将自动返回",
  },
};

#pragma once

// Signs the real program's dashboard in as the fake account backend's user who has finished the
// first-run guide, then starts the page afresh so that it passes its guard into the frame.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_auth_server.h"
#include "support/webdriver.h"

namespace marlune::testing {

inline ::testing::AssertionResult sign_in_dashboard(WebDriverSession& driver) {
  const auto signed_in = driver.call(
      "auth_login_password", {{"email", FakeAuthServer::kUser}, {"password", FakeAuthServer::kPassword}});
  if (!signed_in.contains("ok")) return ::testing::AssertionFailure() << "sign-in: " << signed_in.dump();
  const auto guided = driver.call("set_onboarding_completed", {{"completed", true}});
  if (guided != nlohmann::json{{"ok", nullptr}}) return ::testing::AssertionFailure() << "guide: " << guided.dump();
  driver.script(
      "window.__before_reload = true;"
      "setTimeout(() => { history.replaceState(null, '', location.pathname + '#/'); location.reload(); }, 0);");
  if (!driver.until("return !window.__before_reload && document.readyState === 'complete';"))
    return ::testing::AssertionFailure() << "no reload: " << driver.page_text();
  if (!driver.until("return !!document.querySelector('.sidebar');"))
    return ::testing::AssertionFailure() << "no frame: " << driver.page_text();
  return ::testing::AssertionSuccess();
}

}  // namespace marlune::testing

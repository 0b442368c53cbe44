// A program that never set the HTTP client up: a request fails at once and sets up nothing on
// the thread that made it (curl's global set-up is not thread-safe).

#include <gtest/gtest.h>

#include "common/http.h"
#include "support/log_capture.h"

namespace marlune::http {
namespace {

TEST(HttpUnprepared, ARequestFailsAndNothingIsSetUpOnTheCallersThread) {
  testing::LogCapture logs;
  Request request;
  // Nobody listens: a request that were sent would fail at Send instead.
  request.url = "http://127.0.0.1:1/batch/";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = send(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, Stage::Create);
    EXPECT_EQ(r.error().message, "the HTTP client is not set up");
  }
  EXPECT_TRUE(logs.contains("ERROR marlune_lib::http] HTTP request made before the client was set up; not sent"));
}

}  // namespace
}  // namespace marlune::http

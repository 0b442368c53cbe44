// The tests' main: the HTTP client is set up before any test starts a thread, as run() does.

#include <gtest/gtest.h>

#include "common/http.h"

int main(int argc, char** argv) {
  marlune::http::global_init();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include <jsc/jsc.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/gtk_shell.h"

namespace marlune::shell {
namespace {

using ::testing::ElementsAre;

TEST(WebProcessEnvironment, SetsWhatTheUserLeftUnsetAndNamesOnlyThat) {
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  ::setenv("JSC_useJIT", "1", 1);  // the user's own choice

  EXPECT_THAT(prepare_web_process_environment(), ElementsAre("WEBKIT_SKIA_ENABLE_CPU_RENDERING"));
  EXPECT_STREQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "1");
  // A second call finds both set and owns neither.
  EXPECT_TRUE(prepare_web_process_environment().empty());
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  ::unsetenv("JSC_useJIT");
}

// The replies to the pages are made in this process's JavaScriptCore: the interpreter meant for
// the web process must not reach it.
TEST(WebProcessEnvironment, ThisProcessesJavaScriptCoreKeepsItsOwnOptions) {
  ::unsetenv("JSC_useJIT");
  (void)prepare_web_process_environment();
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "0") << "the web process runs its interpreter";
  gboolean jit = FALSE;
  ASSERT_TRUE(jsc_options_get_boolean(JSC_OPTIONS_USE_JIT, &jit));
  EXPECT_TRUE(jit);
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  ::unsetenv("JSC_useJIT");
}

}  // namespace
}  // namespace marlune::shell

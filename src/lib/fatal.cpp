/*
 * Ends the process through _Exit, so no destructors or atexit handlers run.
 */
#include "lib/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"

namespace marlune {

void fatal(std::string_view message) {
  log::app().error("{}", message);
  // The view need not end in a null character, hence the explicit length.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace marlune

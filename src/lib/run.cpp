#include "lib/run.h"

#include "common/log.h"
#include "lib/logging.h"

namespace marlune {

int run(int argc, char** argv) {
  init_logger(log_dir());
  return 0;
}

}  // namespace marlune

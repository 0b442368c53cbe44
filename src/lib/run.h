#pragma once

namespace marlune {

// The program: start-up, then the main loop. Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace marlune

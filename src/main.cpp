/*
 * Hands the command line to marlune::run and returns its exit code.
 */
#include "lib/run.h"

int main(int argc, char** argv) {
  return marlune::run(argc, argv);
}

/*
 * Hands the command line to the shell and exits with the code it returns.
 */
#include "shell/run.h"

int main(int argc, char** argv) {
  return velarin::app::shell::run(argc, argv);
}

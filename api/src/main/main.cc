/*
 * Passes the arguments to `run` and exits with its status.
 */
#include "main/run.h"

int main(int argc, char** argv) { return stavora::main::run(argc, argv); }

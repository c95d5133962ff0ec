// The process entry: prepares the process, creates the runtime, runs the start-up routine
// and turns its outcome into the exit status.
#pragma once

namespace stavora::main {

int run(int argc, char** argv);

}  // namespace stavora::main

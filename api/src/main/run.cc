#include "main/run.h"

namespace stavora::main {

int run(int, char**) { return 0; }

}  // namespace stavora::main

// POSIX side of arguments.h: only generic POSIX code here. Arguments are bytes, passed on as
// they are.
#include "arguments.h"

std::vector<std::string> command_arguments(int argc, char** argv) {
  return {argv + 1, argv + argc};
}

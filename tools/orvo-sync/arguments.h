// The command's arguments as UTF-8 texts, without the program name. One file per platform
// (arguments_posix.cpp, arguments_windows.cpp): Windows hands `main` its arguments in the
// system's code page, which cannot hold every folder name.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> command_arguments(int argc, char** argv);

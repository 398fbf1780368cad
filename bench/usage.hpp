// The --help of the benchmark programs: each answers --help (or -h), wherever
// it stands on the command line, with its usage on standard output and status
// 0, before it runs anything.
#pragma once

#include <cstdio>
#include <cstring>

namespace bench {

// True when the command line asks for help.
inline bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

}  // namespace bench

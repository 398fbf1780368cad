// The --help of the benchmark programs: each answers --help (or -h), wherever
// it stands on the command line, with its usage on standard output and status
// 0, before it runs anything.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace bench {

// True when the command line asks for help.
inline bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

// BENCHMARK_MAIN, with --help (or -h) first: `usage` (what the program
// measures), then Google Benchmark's own flags.
inline int benchmark_main(int argc, char** argv, const char* usage) {
  if (asks_for_help(argc, argv)) {
    std::fputs(usage, stdout);
    benchmark::PrintDefaultHelp();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

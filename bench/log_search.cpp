// Driver that times log_file_contains's search of a large report log beside
// two references in the same run: the earlier search, which read the whole
// log into one text through a character iterator and then looked for the
// needle in it, and `grep -F -c` on the same file.
//
//   bench_log_search [MiB]   (default 300: a job of about 100,000 testcases)
//
// The log is made of report-log lines in a temporary directory (removed at the
// end) and read once before the runs, so every reader finds it in the page
// cache. Each reader looks for a needle that is not in the log (the whole file
// is searched) and for one in its last line. Times are the best of 3 runs,
// wall and CPU (ours and the earlier search in this process, grep as a child);
// memory is the peak resident size a search added (ours, earlier) and grep's
// own peak resident size. Ratios are the reference's figure over ours.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "process_stats.hpp"
#include "usage.hpp"
#include "reports/result_queries.hpp"

namespace {

using bench::cpu_seconds;
using bench::reset_peak;
using bench::status_kib;

namespace fs = std::filesystem;

// The search as it was: the whole log read into one text, then searched.
bool search_whole_text(const std::string& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.find(needle) != std::string::npos;
}

struct Figures {
  double wall = 1e300;
  double cpu = 1e300;
  long mem_kib = 0;
  bool found = false;
};

Figures in_process(const std::function<bool()>& search) {
  Figures f;
  for (int run = 0; run < 3; ++run) {
    const long before = status_kib("VmRSS:");
    reset_peak();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f.found = search();
    const auto t1 = std::chrono::steady_clock::now();
    f.cpu = std::min(f.cpu, cpu_seconds() - c0);
    f.wall = std::min(f.wall, std::chrono::duration<double>(t1 - t0).count());
    f.mem_kib = std::max(f.mem_kib, status_kib("VmHWM:") - before);
  }
  return f;
}

// grep -F -c NEEDLE PATH, its output discarded; found when it exits 0.
Figures grep(const std::string& path, const std::string& needle) {
  Figures f;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("grep", "grep", "-F", "-c", "--", needle.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    const auto t1 = std::chrono::steady_clock::now();
    f.found = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.wall = std::min(f.wall, std::chrono::duration<double>(t1 - t0).count());
    f.cpu = std::min(f.cpu, static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6);
    f.mem_kib = std::max(f.mem_kib, u.ru_maxrss);
  }
  return f;
}

// About `mib` MiB of report-log lines; the last line holds the word "finished".
void write_log(const std::string& path, long mib) {
  std::ofstream out(path, std::ios::binary);
  const long target = mib * 1024 * 1024;
  long written = 0;
  char line[512];
  for (long i = 0; written < target; ++i) {
    const int n = std::snprintf(
        line, sizeof line,
        "2026-12-15 03:%02ld:%02ld,%03ld - oxbench.relvo.conductor - INFO - start_testcase: {'tcid': 'tc%ld', "
        "'logfilepath': '/logs/script.log', 'pid': '%ld', 'clienthost': 'host1', 'name': 'Testcase %ld'}\n",
        (i / 60000) % 60, (i / 1000) % 60, i % 1000, i, 4000 + i % 97, i);
    out.write(line, n);
    written += n;
  }
  out << "2026-12-15 04:00:00,000 - oxbench.relvo.conductor - INFO - job finished\n";
}

void print(const char* what, const Figures& f, const Figures& ours) {
  std::printf("%-22s %9.3f %9.3f %10.1f %8s %8.2fx %8.2fx %8.2fx\n", what, f.wall, f.cpu, f.mem_kib / 1024.0,
              f.found ? "yes" : "no", f.wall / ours.wall, f.cpu / ours.cpu,
              ours.mem_kib > 0 ? static_cast<double>(f.mem_kib) / ours.mem_kib : 0.0);
}

}  // namespace

constexpr const char* kUsage =
    "Usage: bench_log_search [MIB]\n"
    "Times the search of a report log of MIB MiB (default 300) by log_file_contains beside the earlier\n"
    "whole-text search and grep -F -c: wall and CPU time, peak memory, and their ratios to ours.\n";

int main(int argc, char** argv) {
  if (bench::asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const long mib = argc > 1 ? std::atol(argv[1]) : 300;
  char tmpl[] = "/tmp/bench_log_search_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string log = dir / "relvo.log";
  write_log(log, mib);
  search_whole_text(log, "warm the page cache");
  std::printf("report log: %.1f MiB\n", static_cast<double>(fs::file_size(log)) / (1024.0 * 1024.0));
  std::printf("%-22s %9s %9s %10s %8s %9s %9s %9s\n", "", "wall_s", "cpu_s", "mem_MiB", "found", "wall_x",
              "cpu_x", "mem_x");
  for (const char* needle : {"tcid': 'tc-1'", "job finished"}) {
    std::printf("needle \"%s\"\n", needle);
    const Figures ours = in_process([&] { return relvo::reports::file_contains(log, relvo::Value(needle)); });
    const Figures earlier = in_process([&] { return search_whole_text(log, needle); });
    const Figures g = grep(log, needle);
    print("  ours (1 MiB blocks)", ours, ours);
    print("  earlier (whole text)", earlier, ours);
    print("  grep -F -c", g, ours);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}

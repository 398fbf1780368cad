// Driver that times the HTML log view of a job whose one section logged a
// large slice, beside a reference in the same run: Python reading the same
// slice as text (UTF-8, line ends translated), then escaping it with
// html.escape, the plain way to get that text onto a page.
//
//   bench_log_view [MiB]   (default 100)
//
// The job is built in this process: one test script, one testcase, one
// section whose slice is the whole log but its first line, written in a
// temporary directory (removed at the end) and read once before the runs, so
// both find it in the page cache. Ours is the page made and written as the
// log-view request does it (LogViewPage into a StagedFile). Times are the best
// of 3 runs, wall and CPU; memory is the peak resident size each added
// (ours: of this process during the run; the reference: its peak less its
// size before reading). Memory is also given as a share of the written
// page's size (P), and the time ratios as the reference's over ours.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_stats.hpp"
#include "usage.hpp"
#include "core/staged_file.hpp"
#include "logview/logview.hpp"
#include "testscript/testscript.hpp"
#include "toplevel/relvo_apex.hpp"

namespace {

using bench::cpu_seconds;
using bench::reset_peak;
using bench::status_kib;

namespace fs = std::filesystem;

const char* kReference = R"(
import html, resource, sys, time
def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
base = rss_kib()
t, c = time.perf_counter(), time.process_time()
with open(sys.argv[1], encoding="utf-8") as f:
    f.seek(int(sys.argv[2]))
    text = f.read()
page = html.escape(text)
print(time.perf_counter() - t, time.process_time() - c, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base,
      len(page))
)";

// About `mib` MiB of a testcase's output: log lines with markup, quotes,
// ampersands and some text beyond ASCII.
void append_output(const std::string& path, long mib) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const long target = mib * 1024 * 1024;
  long written = 0;
  char line[512];
  for (long i = 0; written < target; ++i) {
    const int n = std::snprintf(line, sizeof line,
                                "2026-12-15 03:%02ld:%02ld,%03ld - tc1 - INFO - step %ld: GET /api/items?id=%ld&page=2 "
                                "-> <status code=\"200\"> 'ok' caf\xC3\xA9 %s\n",
                                (i / 60000) % 60, (i / 1000) % 60, i % 1000, i, i * 7, i % 3 ? "" : "<br/>");
    out.write(line, n);
    written += n;
  }
}

std::shared_ptr<relvo::Relvo> build_job(const std::string& log, long mib) {
  std::ofstream(log, std::ios::binary) << "harness banner\n";
  auto root = std::make_shared<relvo::Relvo>();
  auto suite = root->testsuite();
  suite->initinfo()->set_args({{"name", "bench"}});
  suite->start();
  auto batch = suite->batchrun();
  batch->set_parent(suite);
  batch->start();
  auto script = std::make_shared<relvo::TestScript>(log);
  batch->add_testscript(script, "task1");
  script->set_parent(batch);
  script->initinfo()->set_args({{"script", relvo::Mapping{{"name", "big.py"}}}});
  auto tc = script->add_testcase({{"tcid", "tc1"}, {"name", "Big output"}});
  tc->set_parent(script);
  auto section = tc->add_stanza({{"sectionid", "run"}});
  section->set_parent(tc);
  section->start_logfile(log);
  append_output(log, mib);
  section->stop_logfile();
  section->set_args({{"result", relvo::Mapping{{"value", "passed"}}}});
  section->stop();
  tc->result()->set_args({{"value", "passed"}});
  tc->stop();
  suite->summary()->add("passed");
  script->stop();
  batch->stop();
  suite->stop();
  return root;
}

struct Reference {
  double wall = -1, cpu = -1;
  long extra_kib = -1;
  long chars = -1;
};

Reference run_reference(const fs::path& dir, const std::string& log, long begin) {
  const std::string script = dir / "reference.py";
  std::ofstream(script) << kReference;
  const std::string cmd = "python3 '" + script + "' '" + log + "' " + std::to_string(begin);
  Reference r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf %ld %ld", &r.wall, &r.cpu, &r.extra_kib, &r.chars) != 4) r = Reference{};
    ::pclose(p);
  }
  return r;
}

}  // namespace

constexpr const char* kUsage =
    "Usage: bench_log_view [MIB]\n"
    "Times the HTML log view of a job whose one section logged a slice of MIB MiB (default 100)\n"
    "beside Python reading the same slice and escaping it with html.escape: wall and CPU time,\n"
    "and the memory each added.\n";

int main(int argc, char** argv) {
  if (bench::asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const long mib = argc > 1 ? std::atol(argv[1]) : 100;
  char tmpl[] = "/tmp/bench_log_view_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string log = dir / "script.log", page_path = dir / "logview.html";
  auto root = build_job(log, mib);
  const long begin = static_cast<long>(std::string("harness banner\n").size());
  const double slice_mib = static_cast<double>(fs::file_size(log) - begin) / (1024.0 * 1024.0);

  double wall = 1e300, cpu = 1e300;
  long extra_kib = 0;
  for (int run = 0; run < 4; ++run) {  // the first run warms the page cache and is not counted
    const long before = status_kib("VmRSS:");
    reset_peak();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    {
      const relvo::LogViewPage page(root->testsuite());
      relvo::StagedFile file(page_path);
      page.write([&](std::string_view piece) { file.write(piece); });
      file.commit();
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu_seconds();
    if (run == 0) continue;
    extra_kib = std::max(extra_kib, status_kib("VmHWM:") - before);
    wall = std::min(wall, std::chrono::duration<double>(t1 - t0).count());
    cpu = std::min(cpu, c1 - c0);
  }
  const double page_kib = static_cast<double>(fs::file_size(page_path)) / 1024.0;
  fs::remove(page_path);
  Reference ref{1e300, 1e300, 0, 0};
  for (int run = 0; run < 3; ++run) {
    const Reference r = run_reference(dir, log, begin);
    if (r.wall < 0) {
      ref = r;
      break;
    }
    ref.wall = std::min(ref.wall, r.wall);
    ref.cpu = std::min(ref.cpu, r.cpu);
    ref.extra_kib = std::max(ref.extra_kib, r.extra_kib);
    ref.chars = r.chars;
  }

  std::printf("slice %.1f MiB, page %.1f MiB\n", slice_mib, page_kib / 1024.0);
  std::printf("%-28s %9s %9s %10s %8s\n", "", "wall_s", "cpu_s", "mem_MiB", "mem/P");
  std::printf("%-28s %9.3f %9.3f %10.1f %7.3fP\n", "ours (page into a file)", wall, cpu, extra_kib / 1024.0,
              extra_kib / page_kib);
  std::printf("%-28s %9.3f %9.3f %10.1f %7.3fP\n", "python read+decode+escape", ref.wall, ref.cpu,
              ref.extra_kib / 1024.0, ref.extra_kib / page_kib);
  std::printf("reference / ours: wall %.2fx, cpu %.2fx, memory %.1fx\n", ref.wall / wall, ref.cpu / cpu,
              static_cast<double>(ref.extra_kib) / std::max(extra_kib, 1L));
  fs::remove_all(dir);
  return 0;
}

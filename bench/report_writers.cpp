// Driver that times writing the XML reports of a large job beside a reference
// in the same run: the same details report pretty-printed by Python's
// xml.dom.minidom from its compact text, the way such reports are commonly
// written. For each size it prints the time, the time per testcase and the
// peak memory that writing added, as ratios to the reference and to the
// written text.
//
//   bench_report_writers [testcases...]   (default 10000 100000)
//
// Each testcase has 3 sections of 3 steps each. Our figure is the best of 5
// runs of writing both reports (details and summary) into files, as CPU time
// (robust on a shared machine) and wall time; the extra
// memory is the peak resident size during writing less the size before it.
// The reference reads the compact details text (made from ours by removing
// the line ends and indent, which is exact here: no text of this job holds a
// line end) and writes its pretty-printed text; its extra memory is its peak
// resident size less its size before parsing. The two details texts are
// compared byte for byte.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_stats.hpp"
#include "usage.hpp"
#include "reports/xml_reports.hpp"
#include "testscript/testscript.hpp"
#include "toplevel/relvo_apex.hpp"

namespace {

using bench::cpu_seconds;
using bench::reset_peak;
using bench::status_kib;

namespace fs = std::filesystem;
using relvo::Mapping;

const char* kReference = R"(
import resource, sys, time, xml.dom.minidom
def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
base = rss_kib()
t, c = time.perf_counter(), time.process_time()
with open(sys.argv[1], "rb") as f:
    doc = xml.dom.minidom.parse(f)
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write(doc.toprettyxml(indent="  "))
print(time.perf_counter() - t, time.process_time() - c, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)
)";

std::shared_ptr<relvo::Relvo> build_job(int testcases) {
  auto root = std::make_shared<relvo::Relvo>();
  auto suite = root->testsuite();
  suite->initinfo()->set_args({{"name", "bench"}, {"hosts", relvo::List{"h1"}}});
  auto script = std::make_shared<relvo::TestScript>("/logs/script.log");
  suite->batchrun()->add_testscript(script, "task1");
  for (int i = 0; i < testcases; ++i) {
    const std::string id = "tc" + std::to_string(i);
    auto tc = script->add_testcase({{"tcid", id}, {"name", "Testcase " + id}});
    for (int s = 0; s < 3; ++s) {
      auto section = tc->add_stanza({{"sectionid", "section" + std::to_string(s)}});
      for (int k = 0; k < 3; ++k)
        section->add_stride({{"id", std::to_string(k)}, {"name", "step " + std::to_string(k)}});
      section->set_args({{"result", Mapping{{"value", "passed"}}}});
      section->stop();
    }
    tc->result()->set_args({{"value", "passed"}});
    tc->stop();
    suite->summary()->add("passed");
  }
  return root;
}

// The compact text: every line without its indent, lines joined without line ends.
void write_compact(const std::string& pretty, const std::string& compact) {
  std::ifstream in(pretty, std::ios::binary);
  std::ofstream out(compact, std::ios::binary);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {  // the declaration keeps its line end
      out << line << '\n';
      first = false;
      continue;
    }
    out << line.substr(line.find_first_not_of(' '));
  }
}

bool same_files(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::istreambuf_iterator<char> ia(fa), ib(fb), end;
  return std::equal(ia, end, ib, end);
}

struct Times {
  double wall = -1;
  double cpu = -1;
};

struct Reference {
  Times t;
  long extra_kib = -1;
};

Reference run_reference(const std::string& compact, const std::string& out) {
  const std::string script = fs::path(out).parent_path() / "reference.py";
  std::ofstream(script) << kReference;
  const std::string cmd = "python3 '" + script + "' '" + compact + "' '" + out + "'";
  Reference r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf %ld", &r.t.wall, &r.t.cpu, &r.extra_kib) != 3) r.t = Times{};
    ::pclose(p);
  }
  return r;
}

}  // namespace

constexpr const char* kUsage =
    "Usage: bench_report_writers [TESTCASES...]\n"
    "Times writing the XML reports of a job of TESTCASES testcases, for each size given (default\n"
    "10000 100000), beside Python's xml.dom.minidom pretty-printing the same details report: CPU and\n"
    "wall time, time per testcase and the memory that writing added.\n";

int main(int argc, char** argv) {
  if (bench::asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};

  char tmpl[] = "/tmp/bench_reports_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  std::printf("%10s %10s %10s %9s %10s %10s %9s %12s %10s %10s %10s %9s\n", "testcases", "ours_cpu", "ref_cpu",
              "cpu_x", "ours_wall", "ref_wall", "wall_x", "us_per_tc", "text_MiB", "ours_mem", "ref_mem",
              "identical");
  std::fflush(stdout);
  double first_per_tc = 0;
  for (int n : sizes) {
    auto root = build_job(n);
    Times best{1e300, 1e300};
    long extra_kib = 0;
    for (int run = 0; run < 5; ++run) {
      const long before = status_kib("VmRSS:");
      reset_peak();
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      relvo::write_xml_reports(*root, dir.string());
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = cpu_seconds();
      extra_kib = std::max(extra_kib, status_kib("VmHWM:") - before);
      best.wall = std::min(best.wall, std::chrono::duration<double>(t1 - t0).count());
      best.cpu = std::min(best.cpu, c1 - c0);
    }
    root.reset();
    ::malloc_trim(0);  // hand the job's memory back before the reference runs
    const std::string details = dir / relvo::kResultsDetailsFile;
    const double text_kib = static_cast<double>(fs::file_size(details)) / 1024.0;
    const std::string compact = dir / "compact.xml", pretty = dir / "reference.xml";
    write_compact(details, compact);
    const Reference ref = run_reference(compact, pretty);
    const bool identical = ref.t.cpu >= 0 && same_files(details, pretty);
    const double per_tc = best.cpu * 1e6 / n;
    if (first_per_tc == 0) first_per_tc = per_tc;
    // Memory as a share of the written details text (T).
    std::printf("%10d %10.3f %10.3f %8.1fx %10.3f %10.3f %8.1fx %12.2f %10.1f %9.3fT %9.2fT %9s\n", n, best.cpu,
                ref.t.cpu, ref.t.cpu / best.cpu, best.wall, ref.t.wall, ref.t.wall / best.wall, per_tc,
                text_kib / 1024.0, extra_kib / text_kib, ref.extra_kib / text_kib, identical ? "yes" : "NO");
    std::printf("%10s cpu time per testcase relative to the first size: %.2f\n", "", per_tc / first_per_tc);
    std::fflush(stdout);
    fs::remove(compact);
    fs::remove(pretty);
  }
  fs::remove_all(dir);
  return 0;
}

// Finding a caller and closing every open context in a large client tree:
// the (host, pid) index against a walk of the tree, and stop_open_contexts at
// growing sizes (its fitted complexity is printed: it must stay linear).
//
//   bench_clients_tree [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "usage.hpp"
#include "conductor/clients_tree.hpp"
#include "conductor/conductor.hpp"
#include "core/logging.hpp"

namespace {

using namespace relvo;

constexpr int kClients = 20000;

const ClientsTree& wide_tree() {
  static ClientsTree* tree = [] {
    auto* t = new ClientsTree();
    t->add_client("host", Value(1), "", "");
    for (int i = 2; i <= kClients; ++i) t->add_client("host", Value(i), "host", Value(i / 2));
    return t;
  }();
  return *tree;
}

void BM_FindClient_Index(benchmark::State& state) {
  const ClientsTree& tree = wide_tree();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tree.find_client("host", Value(i++ % kClients + 1)));
}

void BM_FindClient_TreeWalk(benchmark::State& state) {
  const ClientsTree& tree = wide_tree();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tree._find_client(tree.root(), "host", Value(i++ % kClients + 1)));
}

Mapping who(const std::string& pid) { return Mapping{{"clienthost", "host"}, {"pid", pid}}; }

// A launcher with a suite and a batch run, and `n` script processes below it,
// each with an open test script.
void BM_StopOpenContexts(benchmark::State& state) {
  char tmpl[] = "/tmp/relvo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("no temporary directory");
  const std::string root = tmpl;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      Conductor c(root + "/logs", "relvo.log");
      Logger::get("oxbench.relvo").set_level(LogLevel::Warning);  // the figure is the walk, not the log
      c.call("register_client", {"host", "0", "", ""});
      Mapping suite = who("0");
      for (const char* key : {"name", "submitter", "user", "archivefile"}) suite.set(key, "x");
      c.call("start_testsuite", {suite});
      c.call("start_batchrun", {who("0")});
      for (int i = 1; i <= n; ++i) {
        const std::string pid = std::to_string(i);
        c.call("register_client", {"host", pid, "host", "0"});
        Mapping script = who(pid);
        script.set("logfilepath", "/nonexistent");
        c.call("start_testscript", {script});
      }
      state.ResumeTiming();
      c.call("stop_open_contexts", {Mapping{}});
      state.PauseTiming();
      if (c.clients().get_num_ctxs() != 2) state.SkipWithError("contexts left open");
    }
    Logger::get("oxbench.relvo").clear_handlers();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_FindClient_Index);
BENCHMARK(BM_FindClient_TreeWalk);
BENCHMARK(BM_StopOpenContexts)->RangeMultiplier(2)->Range(2500, 20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

int main(int argc, char** argv) {
  return bench::benchmark_main(argc, argv,
                               "Usage: bench_clients_tree [benchmark options]\n"
                               "Times finding a caller in a client tree of 20,000 clients by the (host, pid) index against a\n"
                               "walk of the tree, and stop_open_contexts at growing sizes (its fitted complexity must stay\n"
                               "linear).\n\n");
}

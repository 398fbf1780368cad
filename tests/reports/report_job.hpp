// A small finished job built in-process, the way the requests build one, with
// a fixed clock: one test script with a common setup (one clause), three
// testcases (passed, failed, never given a result) of one section each and a
// common cleanup, all writing their output into one log file.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo::testutil {

struct SmallJob {
  std::shared_ptr<Relvo> root = std::make_shared<Relvo>();
  TestSuitePtr suite;
  std::shared_ptr<TestScript> script;
  std::string logpath;
};

inline void append_log(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Opens a log slice on `ctx`, writes `output` into the log while it is open,
// sets its result (unless empty), moves the clock and closes the context.
inline void run_context(DocNode& ctx, FixedClock& clock, const std::string& log, const std::string& output,
                        const std::string& result, int seconds) {
  ctx.start_logfile(log);
  append_log(log, output);
  if (!result.empty()) ctx.child_as<DocNode>("result")->set_args({{"value", result}});
  clock.advance(std::chrono::seconds(seconds));
  ctx.stop();
  ctx.stop_logfile();
}

// `dir` receives the log file "script.log".
inline SmallJob build_small_job(FixedClock& clock, const std::string& dir) {
  SmallJob job;
  job.logpath = dir + "/script.log";
  append_log(job.logpath, "harness banner\n");
  job.suite = std::make_shared<TestSuite>();
  job.root->set_testsuite(job.suite);
  job.suite->set_archivefile("/archive/job1.zip");
  job.suite->initinfo()->set_args({{"name", "nightly \"A\" & B"},
                                   {"jobid", "nightly \"A\" & B"},
                                   {"submitter", "sub"},
                                   {"user", "usr"},
                                   {"testbed", "bed1"},
                                   {"release", "r1"},
                                   {"image", "img-7"},
                                   {"hosts", List{"h1", "h2"}},
                                   {"zel", Mapping{{"path", "/zel/tree"}}}});
  job.suite->start();
  auto batch = job.suite->batchrun();
  batch->set_parent(job.suite);
  batch->start();

  job.script = std::make_shared<TestScript>(job.logpath);
  batch->add_testscript(job.script, "task1");
  job.script->set_parent(batch);
  job.script->initinfo()->set_args({{"script", Mapping{{"name", "alpha.py"}, {"path", "/s/alpha.py"}}}});

  auto setup = job.script->add_stanza(
      {{"sectionid", "commonSetup"}, {"extra", Mapping{{"module", "lib.common.connect"}}}});
  setup->set_parent(job.script);
  setup->start_logfile(job.logpath);
  auto clause = setup->add_clause({{"name", "configure"}});
  clause->set_parent(setup);
  run_context(*clause, clock, job.logpath, "configuring\r\nconfigured\n", "passed", 1);
  setup->child_as<DocNode>("result")->set_args({{"value", "passed"}});
  setup->stop();
  setup->stop_logfile();

  struct Case {
    const char* id;
    const char* name;
    const char* output;
    const char* result;
  };
  const Case cases[] = {{"tc1", "Login", "login ok\n", "passed"},
                        {"tc2", "tc2", "expected 3 < 4 & got \"5\"\n", "failed"},
                        {"tc3", "Never", "", ""}};
  for (const Case& c : cases) {
    auto tc = job.script->add_testcase({{"tcid", c.id}, {"name", c.name}, {"swversion", "9.1"}});
    tc->set_parent(job.script);
    tc->start_logfile(job.logpath);
    auto section = tc->add_stanza({{"sectionid", std::string("check_") + c.id}});
    section->set_parent(tc);
    run_context(*section, clock, job.logpath, c.output, c.result, 2);
    if (*c.result) tc->result()->set_args({{"value", c.result}});
    tc->stop();
    tc->stop_logfile();
    if (*c.result) {
      job.script->summary()->add(c.result);
      job.suite->summary()->add(c.result);
    }
  }

  auto cleanup = job.script->add_stanza({{"sectionid", "commonCleanup"}});
  cleanup->set_parent(job.script);
  run_context(*cleanup, clock, job.logpath, "cleaned\n", "passed", 1);

  clock.advance(std::chrono::microseconds(500000));
  job.script->stop();
  batch->stop();
  job.suite->stop();
  return job;
}

}  // namespace relvo::testutil

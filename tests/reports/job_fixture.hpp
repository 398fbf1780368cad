// A fixed job for the digest, query and tracking-service tests, built from
// the elements directly (as the requests would build it):
//
// suite "nightly" (testbed tb1, release r1, image img1, cli "-x 1", zel 3.2,
//   submitter jdoe, archive /arch/nightly.zip), 12:00:00 .. 12:30:00
//   batch run
//     script 1, task "task1", stored name "" (so named after an entry's path),
//       path /src/s1.py, version v7, pargs "--fast", log /logs/script1.log
//       commonSetup    clause "prepare" (step "warm up")
//       commonVerify   (never shown)
//       testcase login  (path /src/suite/login.tests.py, description
//                        "  Login works \n", pargs -v, versions sw1 hw1 fw1 tst1,
//                        log /logs/login.log begin 10 size 25, passed)
//         section connect (log /logs/sub/connect.log begin 3, failed): diags d-sec, comment c1, one error,
//         one pause,
//                          steps A (A1, A2) and B, each with a diag
//         subtests retry ("Retry slowly", variance slow, failed), lockout (never set)
//       testcase logout (path /src/other/logout.py, no sections, result never set)
//       commonCleanup  (no clauses)
//     script 2, task "task2", named "second", no entries
//
// Every element starts at 12:00:00.250000; stop times are set per element.
#pragma once

#include <memory>

#include "core/clock.hpp"
#include "testscript/probe.hpp"
#include "testscript/stanza.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo::testutil {

struct Job {
  TestSuitePtr suite;
  std::shared_ptr<BatchRun> batchrun;
  TestScriptPtr script1, script2;
  StanzaPtr setup, verify, cleanup, connect;
  TrialPtr login, logout;
  ProbePtr retry, lockout;
};

inline void set_result(DocNode& e, const char* value) {
  e.child_as<Result>("result")->set_args(Mapping{{"value", value}});
}

inline void add_diag(DocNode& e, const char* text) {
  e.child_as<RunInfo>("runinfo")->set_args(Mapping{{"diag", text}});
}

inline void stop_at(DocNode& e, DateTime t) { e.set_field("stoptime", t); }

inline Job make_job() {
  Job j;
  j.suite = std::make_shared<TestSuite>();
  j.suite->set_archivefile("/arch/nightly.zip");
  j.suite->initinfo()->set_args(Mapping{{"name", "nightly"},
                                        {"jobid", "nightly"},
                                        {"submitter", "jdoe"},
                                        {"user", "jd"},
                                        {"testbed", "tb1"},
                                        {"release", "r1"},
                                        {"image", "img1"},
                                        {"params", Mapping{{"cli", "-x 1"}}},
                                        {"zel", Mapping{{"version", "3.2"}}}});
  stop_at(*j.suite, make_datetime(2026, 12, 14, 12, 30, 0));
  j.batchrun = j.suite->batchrun();
  j.batchrun->set_parent(j.suite);

  j.script1 = std::make_shared<TestScript>("/logs/script1.log");
  j.batchrun->add_testscript(j.script1, "task1");
  j.script1->set_parent(j.batchrun);
  j.script1->initinfo()->set_args(
      Mapping{{"script", Mapping{{"version", "v7"}, {"path", "/src/s1.py"}}}, {"pargs", "--fast"}});

  j.setup = j.script1->add_stanza(Mapping{{"sectionid", "commonSetup"}});
  j.setup->set_parent(j.script1);
  auto prepare = j.setup->add_clause(Mapping{{"name", "prepare"}});
  prepare->set_parent(j.setup);
  prepare->add_stride(Mapping{{"id", "w"}, {"name", "warm up"}})->set_parent(prepare);
  set_result(*j.setup, "passed");
  j.verify = j.script1->add_stanza(Mapping{{"sectionid", "commonVerify"}});

  j.login = j.script1->add_testcase(
      Mapping{{"tcid", "login"},
              {"name", "login"},
              {"path", "/src/suite/login.tests.py"},
              {"description", "  Login works \n"},
              {"pargs", "-v"},
              {"swversion", "sw1"},
              {"hwversion", "hw1"},
              {"fwversion", "fw1"},
              {"tstversion", "tst1"},
              {"logfile", Mapping{{"filepath", "/logs/login.log"}, {"begin", 10}, {"size", 25}}}});
  j.login->set_parent(j.script1);
  set_result(*j.login, "passed");
  stop_at(*j.login, make_datetime(2026, 12, 14, 12, 5, 0));

  j.connect = j.login->add_stanza(Mapping{{"sectionid", "connect"}});
  j.connect->set_parent(j.login);
  set_result(*j.connect, "failed");
  j.connect->logfile()->set_args(Mapping{{"filepath", "/logs/sub/connect.log"}, {"begin", 3}});
  auto runinfo = j.connect->runinfo();
  runinfo->set_args(Mapping{{"diag", "d-sec"},
                            {"comment", "c1"},
                            {"error", Mapping{{"cause", "script"}}},
                            {"pause", Mapping{{"condition", "on error"}, {"pausefile", "/tmp/pause"}}}});
  auto a = j.connect->add_stride(Mapping{{"id", "a"}, {"name", "A"}});
  auto a1 = a->add_stride(Mapping{{"id", "a1"}, {"name", "A1"}});
  auto a2 = a->add_stride(Mapping{{"id", "a2"}, {"name", "A2"}});
  auto b = j.connect->add_stride(Mapping{{"id", "b"}, {"name", "B"}});
  for (auto& [step, diag] : {std::pair{a, "a"}, {a1, "a1"}, {a2, "a2"}, {b, "b"}}) add_diag(*step, diag);
  set_result(*a1, "passed");
  stop_at(*a, make_datetime(2026, 12, 14, 12, 1, 2, 500));

  j.retry = j.login->add_subtest(Mapping{
      {"subtcid", "retry"}, {"name", "retry"}, {"description", "Retry slowly"}, {"variance", "slow"}});
  j.retry->set_parent(j.login);
  set_result(*j.retry, "failed");
  j.lockout = j.login->add_subtest(Mapping{{"subtcid", "lockout"}, {"name", "lockout"}});
  j.lockout->set_parent(j.login);

  j.logout = j.script1->add_testcase(
      Mapping{{"tcid", "logout"}, {"name", "logout"}, {"path", "/src/other/logout.py"}});
  j.logout->set_parent(j.script1);

  j.cleanup = j.script1->add_stanza(Mapping{{"sectionid", "commonCleanup"}});
  j.cleanup->set_parent(j.script1);

  j.script2 = std::make_shared<TestScript>("/logs/script2.log");
  j.batchrun->add_testscript(j.script2, "task2");
  j.script2->set_parent(j.batchrun);
  j.script2->initinfo()->set_args(
      Mapping{{"script", Mapping{{"name", "second"}, {"path", "/src/second.py"}}}});
  return j;
}

}  // namespace relvo::testutil

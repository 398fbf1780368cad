// The launcher's digests of a fixed job, compared whole in their printed form
// (which shows key order, and lists apart from mappings), and the rules they
// rest on.
#include "reports/digests.hpp"

#include <gtest/gtest.h>

#include "reports/job_fixture.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;

// Script 1 of the fixture has an empty stored name, so it is named 'login.tests' after the stem of
// /src/suite/login.tests.py: commonSetup, its first entry, has no path. The stanza commonVerify
// and the subtests retry and lockout do not appear. commonSetup and commonCleanup are listed among
// the testcases but lack the version and 'id' keys.
TEST_F(FixedTime, DiagnosticsDigestOfAFixedJob) {
  auto j = testutil::make_job();
  // Stored results such as "passed" come out upper-cased, and the description "  Login works \n"
  // comes out stripped. Elements with no stop time of their own show 12:00:00.250000 for it. Step
  // A stopped at 12:01:02 plus 500 microseconds, which prints as 12:01:02.000500, while 12:05:00
  // prints with no fraction. A childless step shows 'steps' as an empty mapping, not an empty
  // list. The error gave only its cause, so the other keys read None, '', 0 and -1.
  EXPECT_EQ(repr(reports::diagnostics_digest(*j.suite)),
            "{'suite': {'name': 'nightly', 'params': '-x 1', 'testbed': 'tb1', 'release': 'r1', "
            "'image': 'img1'}, 'batchrun': [{'name': 'login.tests', 'path': '/src/suite/login.tests.py', "
            "'version': 'v7', 'pargs': '--fast', 'logfile': '/logs/script1.log', "
            "'testcases': [{'name': 'commonSetup', 'tag': 'commonSetup', 'description': '', "
            "'result': 'PASSED', 'starttime': '2026-12-14 12:00:00.250000', "
            "'stoptime': '2026-12-14 12:00:00.250000', 'sections': [{'name': 'prepare', 'result': '', "
            "'diags': [], 'comments': [], 'errors': [], 'steps': [{'name': 'warm up', 'result': '', "
            "'starttime': '2026-12-14 12:00:00.250000', 'stoptime': '2026-12-14 12:00:00.250000', "
            "'diags': [], 'steps': {}}], 'pauses': []}]}, {'name': 'login', 'tag': 'testcase', "
            "'description': 'Login works', 'result': 'PASSED', 'starttime': '2026-12-14 12:00:00.250000', "
            "'stoptime': '2026-12-14 12:05:00', 'sections': [{'name': 'connect', 'result': 'FAILED', "
            "'diags': ['d-sec'], 'comments': ['c1'], 'errors': [{'cause': 'script', 'directory': None, "
            "'logfile': '', 'begin': 0, 'size': -1}], 'steps': [{'name': 'A', 'result': '', "
            "'starttime': '2026-12-14 12:00:00.250000', 'stoptime': '2026-12-14 12:01:02.000500', "
            "'diags': ['a'], 'steps': [{'name': 'A1', 'result': 'PASSED', "
            "'starttime': '2026-12-14 12:00:00.250000', 'stoptime': '2026-12-14 12:00:00.250000', "
            "'diags': ['a1'], 'steps': {}}, {'name': 'A2', 'result': '', "
            "'starttime': '2026-12-14 12:00:00.250000', 'stoptime': '2026-12-14 12:00:00.250000', "
            "'diags': ['a2'], 'steps': {}}]}, {'name': 'B', 'result': '', "
            "'starttime': '2026-12-14 12:00:00.250000', 'stoptime': '2026-12-14 12:00:00.250000', "
            "'diags': ['b'], 'steps': {}}], 'pauses': [{'condition': 'on error', "
            "'pausefile': '/tmp/pause'}]}], 'swversion': 'sw1', 'hwversion': 'hw1', 'fwversion': 'fw1', "
            "'tstversion': 'tst1', 'id': 'login'}, {'name': 'logout', 'tag': 'testcase', 'description': '', "
            "'result': '', 'starttime': '2026-12-14 12:00:00.250000', "
            "'stoptime': '2026-12-14 12:00:00.250000', 'sections': [], 'swversion': '', 'hwversion': '', "
            "'fwversion': '', 'tstversion': '', 'id': 'logout'}, {'name': 'commonCleanup', "
            "'tag': 'commonCleanup', 'description': '', 'result': '', "
            "'starttime': '2026-12-14 12:00:00.250000', 'stoptime': '2026-12-14 12:00:00.250000', "
            "'sections': []}]}, {'name': 'second', 'path': '/src/second.py', 'version': '', 'pargs': '', "
            "'logfile': '/logs/script2.log', 'testcases': []}]}");
}

// Each element keeps only its name, result and steps, plus a log slice. The slice's path is cut to
// its base name, so /logs/sub/connect.log gives 'connect.log'. That slice set begin 3 and no size,
// so size reads -1, and elements with no slice read '', 0 and -1. Scripts carry no log keys here.
TEST_F(FixedTime, ScriptDigestOfAFixedJob) {
  auto j = testutil::make_job();
  EXPECT_EQ(repr(reports::script_digest(*j.batchrun)),
            "{'batchrun': [{'name': 'login.tests', 'testcases': [{'name': 'commonSetup', 'result': 'PASSED', "
            "'sections': [{'name': 'prepare', 'result': '', 'steps': [{'name': 'warm up', 'result': '', "
            "'steps': {}}], 'logfile': '', 'begin': 0, 'size': -1}], 'logfile': '', 'begin': 0, 'size': -1}, "
            "{'name': 'login', 'result': 'PASSED', 'sections': [{'name': 'connect', 'result': 'FAILED', "
            "'steps': [{'name': 'A', 'result': '', 'steps': [{'name': 'A1', 'result': 'PASSED', "
            "'steps': {}}, {'name': 'A2', 'result': '', 'steps': {}}]}, {'name': 'B', 'result': '', "
            "'steps': {}}], 'logfile': 'connect.log', 'begin': 3, 'size': -1}], 'logfile': 'login.log', "
            "'begin': 10, 'size': 25}, {'name': 'logout', 'result': '', 'sections': [], 'logfile': '', "
            "'begin': 0, 'size': -1}, {'name': 'commonCleanup', 'result': '', 'sections': [], 'logfile': '', "
            "'begin': 0, 'size': -1}]}, {'name': 'second', 'testcases': []}]}");
}

// Only the last path part counts, and it loses its final extension. A leading dot does not start
// one, so ".bashrc", "..x" and "..." stay whole. Example: "/src/suite/a.b.c" gives the part
// "a.b.c" and the stem "a.b". Likewise "a." gives "a", and "dir/" gives "".
TEST(NameRule, FileNameWithoutItsExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/src/suite/a.b.c", "a.b"},
      {"a.py", "a"},
      {".bashrc", ".bashrc"},
      {"dir/.bashrc", ".bashrc"},
      {"..x", "..x"},
      {"..x.y", "..x"},
      {"a.", "a"},
      {"noext", "noext"},
      {"dir/", ""},
      {"", ""},
      {"...", "..."},
      {"a/b.c/d", "d"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(reports::file_stem(path), stem) << path;
}

// Unicode white space is stripped as well as ASCII: the ideographic space, the no-break space, the
// line separator and the control \x1f. Letters outside ASCII such as é are kept, and text made
// only of white space gives "".
TEST(NameRule, DescriptionsLoseWhiteSpaceAtBothEnds) {
  EXPECT_EQ(reports::strip_white_space(" \t\n x  y \r\f\v"), "x  y");
  EXPECT_EQ(reports::strip_white_space("\u3000\u00a0text\u2028\x1f"), "text");
  EXPECT_EQ(reports::strip_white_space("\u00e9t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(reports::strip_white_space(" \n "), "");
}

// Only the suite name is given, so the other suite keys read '' and the batch run is an empty
// list.
TEST_F(FixedTime, EmptyBatchRunAndScriptsWithoutEntries) {
  auto suite = std::make_shared<TestSuite>();
  suite->initinfo()->set_args(Mapping{{"name", "n"}});
  EXPECT_EQ(repr(reports::diagnostics_digest(*suite)),
            "{'suite': {'name': 'n', 'params': '', 'testbed': '', 'release': '', 'image': ''}, "
            "'batchrun': []}");
  EXPECT_EQ(repr(reports::script_digest(*suite->batchrun())), "{'batchrun': []}");

  // A test script without entries keeps its stored name, empty or not.
  suite->batchrun()->add_testscript(std::make_shared<TestScript>("/l/x.log"));
  // The diagnostics digest shows the log path given to the constructor in full, while the path
  // taken from the script's own details stays ''.
  EXPECT_EQ(repr(reports::script_digest(*suite->batchrun())),
            "{'batchrun': [{'name': '', 'testcases': []}]}");
  EXPECT_EQ(repr(reports::diagnostics_digest(*suite).as_mapping().at("batchrun")),
            "[{'name': '', 'path': '', 'version': '', 'pargs': '', 'logfile': '/l/x.log', 'testcases': []}]");
}

TEST_F(FixedTime, DigestNamesScriptAfterEntry) {
  // The first entry's empty path gives an empty name, so the next entry is tried.
  auto script = std::make_shared<TestScript>();
  script->add_testcase(Mapping{{"tcid", "t1"}, {"name", "t1"}});
  script->add_testcase(Mapping{{"tcid", "t2"}, {"name", "t2"}, {"path", "/p/t2.cases.py"}});
  script->add_testcase(Mapping{{"tcid", "t3"}, {"name", "t3"}, {"path", "/p/t3.py"}});
  BatchRun batchrun;
  batchrun.add_testscript(script);
  // Only the final extension is dropped, so "/p/t2.cases.py" gives "t2.cases". The path of t3
  // plays no part in the name.
  EXPECT_EQ(reports::script_digest(batchrun).as_mapping().at("batchrun").as_list()[0].as_mapping().at("name"),
            Value("t2.cases"));
}

// The first step hangs on connect and the loop adds kMaxDigestStepDepth - 1 more below it. For a
// limit of 4, that is a chain of 4 steps, which both digests accept. One more level makes both
// throw.
TEST_F(FixedTime, StepsTooDeepEndTheDigest) {
  auto j = testutil::make_job();
  StridePtr step = j.connect->add_stride(Mapping{{"id", "0"}, {"name", "deep"}});
  for (int depth = 1; depth < reports::kMaxDigestStepDepth; ++depth)
    step = step->add_stride(Mapping{{"id", "0"}, {"name", "deep"}});
  EXPECT_NO_THROW(reports::script_digest(*j.batchrun));
  step->add_stride(Mapping{{"id", "0"}, {"name", "too deep"}});
  EXPECT_THROW(reports::script_digest(*j.batchrun), std::runtime_error);
  EXPECT_THROW(reports::diagnostics_digest(*j.suite), std::runtime_error);
}

// Index 2 is logout, after commonSetup and login. Its result "réussi" becomes "RÉUSSI", with the
// accented letter upper-cased as well.
TEST_F(FixedTime, ResultWordUpperCasedBeyondAscii) {
  auto j = testutil::make_job();
  testutil::set_result(*j.logout, "réussi");
  const Value digest = reports::script_digest(*j.batchrun);
  const Value& testcases = digest.as_mapping().at("batchrun").as_list()[0].as_mapping().at("testcases");
  EXPECT_EQ(testcases.as_list()[2].as_mapping().at("result"), Value("RÉUSSI"));
}

}  // namespace
}  // namespace relvo

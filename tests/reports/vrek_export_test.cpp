// The tracking-service export of a fixed job: the records, the results file
// and the upload.
#include "reports/vrek_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "exceptions/aux_faults.hpp"
#include "reports/job_fixture.hpp"
#include "reports/report_testing.hpp"
#include "support/element_testing.hpp"
#include "vrek/vrekmarks.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;

class VrekExportTest : public FixedTime {
 protected:
  // Collects the id of each record, in the order the results give them.
  std::vector<std::string> ids(const reports::VrekResults& r) {
    std::vector<std::string> out;
    for (const auto& record : r.results) out.push_back(str(record.get("id")));
    return out;
  }
  // Each test gets a freshly made job, so changes made in one test never reach another.
  testutil::Job j = testutil::make_job();
};

TEST_F(VrekExportTest, RecordOrderSubtestsFirst) {
  auto second = j.script2->add_testcase(Mapping{{"tcid", "t2"}});
  second->set_parent(j.script2);
  const auto results = reports::vrek_results(*j.suite, "host1");
  // login's subtests, retry and lockout, come before login itself; logout and the new t2 follow.
  EXPECT_EQ(ids(results),
            (std::vector<std::string>{"login.retry(slow)", "login.lockout", "login", "logout", "t2"}));
}

TEST_F(VrekExportTest, TheResultRecordOfATestcase) {
  // The description keeps its spaces and newline; diag joins the diagnostics with newlines; result
  // is the eighth key.
  EXPECT_EQ(repr(reports::vrek_result_record(j.login).values()),
            "{'descr': '  Login works \\n', 'id': 'login', 'starttime': '2026-12-14 12:00:00', "
            "'stoptime': '2026-12-14 12:05:00', 'logfile': '/logs/login.log', 'name': 'login', "
            "'pargs': '-v', 'result': 'PASSED', 'script': '/src/s1.py', 'script_version': 'v7', "
            "'swversion': 'sw1', 'hwversion': 'hw1', 'fwversion': 'fw1', 'tstversion': 'tst1', "
            "'diag': 'a1\\na2\\na\\nb\\nd-sec'}");
}

TEST_F(VrekExportTest, SubtestIdsCarryTheirTestcaseAndVariance) {
  // A subtest id is the testcase id, a dot, the subtest id, and its variance in parentheses when
  // it has one.
  EXPECT_EQ(reports::vrek_result_record(j.retry).get("id"), Value("login.retry(slow)"));
  EXPECT_EQ(reports::vrek_result_record(j.lockout).get("id"), Value("login.lockout"));
  // A testcase's own variance is not added.
  j.login->initinfo()->set_args(Mapping{{"variance", "fast"}});
  EXPECT_EQ(reports::vrek_result_record(j.login).get("id"), Value("login"));
  // The subtest record names the test script of its testcase.
  EXPECT_EQ(reports::vrek_result_record(j.retry).get("script"), Value("/src/s1.py"));
}

TEST_F(VrekExportTest, OwnValuesComeLastAndWin) {
  // The second extra mapping adds to the first rather than replacing it: result stays WAIVED while
  // ticket becomes T-2.
  j.logout->set_vrekextra(Mapping{{"result", "WAIVED"}, {"ticket", "T-1"}});
  j.logout->set_vrekextra(Mapping{{"ticket", "T-2"}});
  const vrek::ResultRecord record = reports::vrek_result_record(j.logout);
  const Mapping& values = record.values();
  EXPECT_EQ(values.get("result"), Value("WAIVED"));
  EXPECT_EQ(values.keys().back(), "ticket");
  EXPECT_EQ(values.get("ticket"), Value("T-2"));
  // Index 7 is result's place in the record's key order: descr, id, starttime, stoptime, logfile,
  // name, pargs, result.
  EXPECT_EQ(values.keys()[7], "result");  // keeps its place
}

TEST_F(VrekExportTest, StepDiagnosticsAreGatheredAtAnyDepth) {
  // Deeper than any recursion could go: children's diagnostics before their parent's.
  StridePtr step =
      j.logout->add_stanza(Mapping{{"sectionid", "deep"}})->add_stride(Mapping{{"id", "0"}, {"name", "s"}});
  // The chain is 20000 steps deep, with diagnostics only on the outermost and innermost steps; the
  // expected join puts innermost first.
  testutil::add_diag(*step, "outermost");
  for (int depth = 1; depth < 20000; ++depth) step = step->add_stride(Mapping{{"id", "0"}, {"name", "s"}});
  testutil::add_diag(*step, "innermost");
  EXPECT_EQ(reports::vrek_result_record(j.logout).get("diag"), Value("innermost\noutermost"));
}

TEST_F(VrekExportTest, OnlyTestsHaveResultRecords) {
  // A test step, a test script, the suite and a null pointer each throw invalid_argument.
  for (const DocNodePtr& e : std::vector<DocNodePtr>{j.connect, j.script1, j.suite, nullptr})
    EXPECT_THROW(reports::vrek_result_record(e), std::invalid_argument);
  // A test whose stop time is no date-time fails the export.
  j.logout->set_field("stoptime", Value());
  EXPECT_THROW(reports::vrek_results(*j.suite, "h"), ValueKindError);
}

TEST_F(VrekExportTest, GlobalAttributesReplaceByName) {
  // test_suite, already a global key, is replaced in place; platform, given twice, ends as arm;
  // the archive file mapping under custom_attr_c stays last.
  j.suite->vrek()->set_args(Mapping{{"attributes", List{Mapping{{"name", "platform"}, {"value", "x86"}},
                                                        Mapping{{"name", "test_suite"}, {"value", "renamed"}},
                                                        Mapping{{"name", "platform"}, {"value", "arm"}}}}});
  EXPECT_EQ(
      repr(reports::vrek_results(*j.suite, "h").global.values()),
      "{'test_suite': 'renamed', 'platform': 'arm', 'custom_attr_c': {'archive_file': '/arch/nightly.zip'}}");
  // The settings refuse an attribute named custom_attr_c; one placed in the
  // tree all the same stands where the archive file's mapping belongs, and
  // fails the export instead of giving a wrong record.
  auto attribute = make_element<VrekAttribute>();
  attribute->set_args(Mapping{{"name", "custom_attr_c"}, {"value", "x"}});
  j.suite->vrek()->list_field("attributes").push_back(attribute);
  EXPECT_THROW(reports::vrek_results(*j.suite, "h"), std::invalid_argument);
}

TEST_F(VrekExportTest, TheNineteenSummaryValues) {
  auto summary = j.suite->summary();
  // passed and passx together give num_successes 4, and failed gives num_failures 2; test_host is
  // the host name passed to vrek_results.
  for (const auto& [word, n] : std::vector<std::pair<const char*, int>>{{"passed", 3},
                                                                        {"passx", 1},
                                                                        {"failed", 2},
                                                                        {"errored", 1},
                                                                        {"blocked", 1},
                                                                        {"never_ran", 4},
                                                                        {"unknown", 1}})
    summary->set_count(word, n);
  const auto results = reports::vrek_results(*j.suite, "host1");
  EXPECT_EQ(results.summary.values().size(), 19u);
  EXPECT_EQ(repr(results.summary.values()),
            "{'zel_user': 'jdoe', 'zel_version': '3.2', 'cli_arguments': '-x 1', 'test_bed': 'tb1', "
            "'suite_file_name': 'nightly', 'submitter': 'jdoe', 'test_host': 'host1', "
            "'arch_file': '/arch/nightly.zip', 'start_time': 'Dec-14-26 12:00:00', 'num_scripts': 8, "
            "'num_successes': 4, 'num_failures': 2, 'num_aborted': 0, 'num_never_ran': 1, "
            "'num_crashes': 1, 'num_pauses': 0, 'num_reloads': 0, 'num_skipped': 0, "
            "'end_time': 'Dec-14-26 12:30:00'}");
}

// ---------------------------------------------------------------- the request's work

class VrekReport : public VrekExportTest {
 protected:
  void SetUp() override {
    // Debug level with a memory handler lets every message reach records; TearDown removes the
    // handler again.
    log.set_level(LogLevel::Debug);
    log.add_handler(records);
  }
  void TearDown() override { log.remove_handler(records); }
  // An empty importer setting leaves uploads off, as the warning in FailedUploadLoggedAnswersFalse
  // shows.
  reports::VrekExport setup(const std::string& importer = "") {
    return reports::VrekExport{dir.path(), "host1", vrek::ImporterSettings{importer}, &log};
  }
  std::string recording_importer(const char* exit_line = "exit 0") {
    // The importer script records its arguments into the file args in the temp dir, then runs the
    // given exit line.
    return testutil::make_importer(dir, std::string(testutil::kRecordArgs) + "\n" + exit_line);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records->records) out.push_back(std::string(level_name(r.level)) + " " + r.message);
    return out;
  }
  testutil::TempDir dir;
  Logger& log = Logger::get("oxbench.relvo.vrek_test");
  std::shared_ptr<MemoryLogHandler> records = std::make_shared<MemoryLogHandler>();
};

TEST_F(VrekReport, WritesFileNoneWithoutUpload) {
  // Without post, the answer is none and the file takes the default name vrek.results.
  EXPECT_TRUE(reports::vrek_report(*j.suite, setup(), Mapping{}).is_none());
  const std::string text = dir.read("vrek.results");
  // rfind with position 0 matches only at the start, so this checks the file's opening lines.
  EXPECT_EQ(text.rfind("# tracking-service results, format 1\n[global]\ntest_suite = 'nightly'\n", 0), 0u);
  EXPECT_NE(text.find("[result 1]\ndescr = 'Retry slowly'\nid = 'login.retry(slow)'\n"), std::string::npos);
  EXPECT_NE(text.find("[result 4]\ndescr = ''\nid = 'logout'\n"), std::string::npos);
  EXPECT_NE(text.find("[summary]\nzel_user = 'jdoe'\n"), std::string::npos);
  // Unknown keys are ignored without an upload.
  EXPECT_TRUE(
      reports::vrek_report(*j.suite, setup(), Mapping{{"filename", "nightly"}, {"folder", "x"}, {"pid", "1"}})
          .is_none());
  // With filename nightly the file becomes nightly.results; no upload means no log message.
  EXPECT_TRUE(std::filesystem::exists(dir.file("nightly.results")));
  EXPECT_TRUE(messages().empty());
}

TEST_F(VrekReport, DirectoryInFilenameRefused) {
  for (const char* bad : {"../vrek", "sub/vrek", ".."}) {
    // Each name that holds a directory part is refused before anything is written, so the
    // directory stays empty.
    EXPECT_THROW(reports::vrek_report(*j.suite, setup(), Mapping{{"filename", bad}}), TypeMismatchError)
        << bad;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(VrekReport, UploadGetsFileDbUserValues) {
  j.suite->vrek()->set_args(Mapping{{"dnsname", "suite-db"}});
  // Empty dns and vrek_user fall back to the suite's dnsname and user; config_id becomes
  // --config-id, the unknown priority becomes --extra=priority=high, and clienthost and pid add
  // nothing.
  const Value answer = reports::vrek_report(*j.suite, setup(recording_importer()),
                                            Mapping{{"clienthost", "h"},
                                                    {"pid", "1"},
                                                    {"filename", "nightly"},
                                                    {"post", true},
                                                    {"dns", ""},
                                                    {"vrek_user", ""},
                                                    {"config_id", "c7"},
                                                    {"priority", "high"}});
  EXPECT_EQ(answer, Value(true));
  EXPECT_EQ(dir.read("args"), dir.path() +
                                  "/nightly.results\n--database=suite-db\n--user=jdoe\n--config-id=c7\n"
                                  "--extra=priority=high\n");
  EXPECT_EQ(messages(), std::vector<std::string>{"INFO Uploading results to VREK. Might take some time..."});

  // Given values win over the suite's.
  reports::vrek_report(*j.suite, setup(recording_importer()),
                       Mapping{{"post", true}, {"dns", "db2"}, {"vrek_user", "amy"}});
  EXPECT_EQ(dir.read("args"), dir.path() + "/vrek.results\n--database=db2\n--user=amy\n");
}

TEST_F(VrekReport, NoDatabaseNameNoDatabaseOption) {
  // The suite's name as it starts (empty), and as none; dns absent, none or empty.
  for (const Value& dnsname : {Value(""), Value()}) {
    // An empty or none dnsname, with dns absent, none or empty, never adds a --database line.
    j.suite->vrek()->set_field("dnsname", dnsname);
    for (const Mapping& args : {Mapping{{"post", true}}, Mapping{{"post", true}, {"dns", Value()}},
                                Mapping{{"post", true}, {"dns", ""}}}) {
      SCOPED_TRACE(repr(dnsname) + " " + repr(Value(args)));
      EXPECT_EQ(reports::vrek_report(*j.suite, setup(recording_importer()), args), Value(true));
      EXPECT_EQ(dir.read("args"), dir.path() + "/vrek.results\n--user=jdoe\n");
    }
  }
}

TEST_F(VrekReport, FailedUploadLoggedAnswersFalse) {
  // With no importer set, or with one that exits non-zero, the answer is false and a warning
  // carries the reason, including the importer's stderr.
  EXPECT_EQ(reports::vrek_report(*j.suite, setup(), Mapping{{"post", true}}), Value(false));
  EXPECT_EQ(reports::vrek_report(*j.suite, setup(recording_importer("echo refused >&2; exit 2")),
                                 Mapping{{"post", true}}),
            Value(false));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "INFO Uploading results to VREK. Might take some time...",
                            "WARNING Upload of " + dir.path() +
                                "/vrek.results to VREK failed: no importer program is set "
                                "(RELVO_VREK_IMPORTER): uploads are off",
                            "INFO Uploading results to VREK. Might take some time...",
                            "WARNING Upload of " + dir.path() +
                                "/vrek.results to VREK failed: the importer exited with status 2: refused",
                        }));
  // The results file was written all the same.
  EXPECT_TRUE(std::filesystem::exists(dir.file("vrek.results")));
}

TEST_F(VrekReport, UnbuildableRecordsWriteNoFile) {
  // With a none stop time the records cannot be built, so the call throws and no file is written.
  j.suite->set_field("stoptime", Value());
  EXPECT_THROW(reports::vrek_report(*j.suite, setup(), Mapping{}), ValueKindError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("vrek.results")));
}

}  // namespace
}  // namespace relvo

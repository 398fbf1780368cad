// The tracking-service package: the results file and the importer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/staged_file.hpp"
#include "exceptions/aux_faults.hpp"
#include "reports/report_testing.hpp"
#include "reports/vrek/importer.hpp"
#include "reports/vrek/results_file.hpp"

namespace relvo {
namespace {

using vrek::GlobalRecord;
using vrek::ImporterError;
using vrek::ImporterSettings;
using vrek::ResultRecord;
using vrek::SummaryRecord;

// The expected paths show that the prefix is joined under the directory with one "/" added even
// when the directory already ends in one. A non-string prefix such as 5 is written as its text,
// and a name merely starting with dots ("..x") is accepted.
TEST(ResultsFilePath, ThePrefixMustBeAPlainFileName) {
  EXPECT_EQ(vrek::results_file_path("/logs", "vrek"), "/logs/vrek.results");
  EXPECT_EQ(vrek::results_file_path("/logs/", "night.ly"), "/logs//night.ly.results");
  EXPECT_EQ(vrek::results_file_path("/logs", 5), "/logs/5.results");
  EXPECT_EQ(vrek::results_file_path("/logs", "..x"), "/logs/..x.results");
  // Each bad prefix must throw TypeMismatchError with "for filename" in its message. ADD_FAILURE
  // records the case when nothing is thrown, and an exception of any other type escapes and fails
  // the test.
  for (const Value& bad : {Value("../x"), Value("a/b"), Value("/etc/passwd"), Value("."), Value(".."),
                           Value(std::string("a\0b", 3)), Value("x/")}) {
    try {
      vrek::results_file_path("/logs", bad);
      ADD_FAILURE() << repr(bad);
    } catch (const TypeMismatchError& e) {
      EXPECT_NE(std::string(e.what()).find("for filename"), std::string::npos) << e.what();
    }
  }
}

// Expected layout: a header line, then [global], one [result N] section per record numbered from
// 1, then [summary], each followed by a blank line. Keys keep the order the record was built in,
// and values are written as Python-style literals. A string holding a single quote gets double
// quotes, a newline is escaped, null and true become None and True, and a key such as 'odd key='
// is quoted like a string.
TEST(ResultsFile, OneLinePerValueInRecordOrder) {
  GlobalRecord global(
      Mapping{{"test_suite", "nightly"}, {"custom_attr_c", Mapping{{"archive_file", "/a.zip"}}}});
  std::vector<ResultRecord> results{
      ResultRecord(Mapping{{"id", "login.retry(slow)"}, {"diag", "one\ntwo"}, {"odd key=", "it's"}}),
      ResultRecord(Mapping{{"id", "login"}, {"extra", List{1, Value(), true}}})};
  SummaryRecord summary(Mapping{{"num_scripts", 8}, {"end_time", "Dec-14-26 12:30:00"}});
  EXPECT_EQ(vrek::results_file_text(global, results, summary),
            "# tracking-service results, format 1\n"
            "[global]\n"
            "test_suite = 'nightly'\n"
            "custom_attr_c = {'archive_file': '/a.zip'}\n"
            "\n"
            "[result 1]\n"
            "id = 'login.retry(slow)'\n"
            "diag = 'one\\ntwo'\n"
            "'odd key=' = \"it's\"\n"
            "\n"
            "[result 2]\n"
            "id = 'login'\n"
            "extra = [1, None, True]\n"
            "\n"
            "[summary]\n"
            "num_scripts = 8\n"
            "end_time = 'Dec-14-26 12:30:00'\n"
            "\n");
}

// Fixture that writes a results file with one global field, no result records and an empty summary
// into a fresh temporary directory, so each test varies only the prefix and what already sits at
// the target path.
class ResultsFileWriting : public ::testing::Test {
 protected:
  void write(const Value& prefix) {
    vrek::write_vrek_file(dir.path(), prefix, GlobalRecord({{"test_suite", "n"}}), {}, SummaryRecord({}));
  }
  testutil::TempDir dir;
};

TEST_F(ResultsFileWriting, ReplacesAnEarlierFile) {
  // The earlier file is far longer than the new text, so the check shows none of its 5000 bytes
  // survive past the end of the new content.
  dir.write("vrek.results", std::string(5000, 'x'));
  write("vrek");
  EXPECT_EQ(dir.read("vrek.results"),
            "# tracking-service results, format 1\n[global]\ntest_suite = 'n'\n\n"
            "[summary]\n\n");
}

TEST_F(ResultsFileWriting, OnlyARegularFileIsWritten) {
  // A link of that name is replaced by the file; what it pointed at is untouched.
  const std::string target = dir.write("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.results").c_str()), 0);
  write("link");
  EXPECT_EQ(dir.read("target"), "keep");
  // symlink_status inspects the name itself rather than following it, so this proves the link was
  // replaced by a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("link.results"))));

  // A FIFO is refused at once, not blocked on a reader, and stays a FIFO.
  ASSERT_EQ(::mkfifo(dir.file("pipe.results").c_str(), 0600), 0);
  EXPECT_THROW(write("pipe"), FileKindError);
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(dir.file("pipe.results"))));

  std::filesystem::create_directory(dir.file("d.results"));
  // A directory at the target path is refused as well; only some std::runtime_error is required,
  // and the directory must still exist afterwards.
  EXPECT_THROW(write("d"), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("d.results")));
}

using testutil::kRecordArgs;
using testutil::make_importer;

// call passes fixed database, user and folder values, null values in two positions and "-q" as
// importer options; the argument list expected in the next test shows the null values produce no
// argument at all.
class Importer : public ::testing::Test {
 protected:
  void call(const ImporterSettings& settings, const Mapping& named = {}) {
    vrek::call_importer(settings, dir.file("vrek.results"), "db1", "jdoe", Value(), "f 1", Value(), "-q",
                        named);
  }
  // Returns the ImporterError message, or "no failure" when the call returns normally, so a test
  // can compare the whole message with one EXPECT_EQ; exceptions of other types propagate.
  std::string failure(const ImporterSettings& settings) {
    try {
      call(settings);
    } catch (const ImporterError& e) {
      return e.what();
    }
    return "no failure";
  }
  testutil::TempDir dir;
};

// The recorded arguments put the results file path first, then each option as --name=value, then
// each named extra as --extra=key=value in mapping order. The "$(touch pwned)" text arrives as a
// literal, and no "pwned" file appears, so nothing expanded it.
TEST_F(Importer, GetsItsArgumentsAsAVectorWithoutAShell) {
  ImporterSettings settings{make_importer(dir, kRecordArgs)};
  call(settings, Mapping{{"priority", "$(touch pwned); high"}, {"retries", 3}});
  EXPECT_EQ(dir.read("args"), dir.file("vrek.results") +
                                  "\n--database=db1\n--user=jdoe\n--folder=f 1\n--importer-options=-q\n"
                                  "--extra=priority=$(touch pwned); high\n--extra=retries=3\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

// Each message keeps its cause: an unset program names the environment variable, a failed start
// adds the system error text, a nonzero exit adds what the importer wrote to standard error, and
// death by signal gives the signal number.
TEST_F(Importer, FailuresCarryTheirCause) {
  EXPECT_EQ(failure(ImporterSettings{}), "no importer program is set (RELVO_VREK_IMPORTER): uploads are off");
  EXPECT_EQ(failure(ImporterSettings{dir.file("missing")}),
            "cannot start the importer '" + dir.file("missing") + "': No such file or directory");
  EXPECT_EQ(failure(ImporterSettings{make_importer(dir, "echo 'database db1 is down' >&2; exit 3")}),
            "the importer exited with status 3: database db1 is down");
  EXPECT_EQ(failure(ImporterSettings{make_importer(dir, "kill -9 $$")}),
            "the importer was ended by signal 9");
}

// A two-second limit is shown as "2.0 s", and the output gathered before the stop ("started") is
// appended to the message.
TEST_F(Importer, AnUploadThatTakesTooLongIsStopped) {
  // The time allowed leaves a loaded machine room to start the importer and
  // have it say something first.
  ImporterSettings settings{make_importer(dir, "echo started; exec sleep 30"), std::chrono::seconds(2)};
  EXPECT_EQ(failure(settings), "the importer did not finish within 2.0 s and was stopped: started");
}

// The background sleep's pid is written to "left" so the test can kill it at the end. The call
// must return as soon as the importer exits with status 0, well before the 5 s limit or the
// sleep's 60 s.
TEST_F(Importer, AProcessLeftBehindDoesNotHoldTheUpload) {
  // It keeps the output pipe open far past the time allowed; the upload
  // ended with the importer itself and counts as done.
  ImporterSettings settings{make_importer(dir, "sleep 60 & echo $! > \"$(dirname \"$0\")/left\"; exit 0"),
                            std::chrono::seconds(5)};
  EXPECT_NO_THROW(call(settings));
  ::kill(std::stoi(dir.read("left")), SIGKILL);
}

// A key holding '=' would make --extra=key=value ambiguous, and a NUL byte cannot be carried in a
// C argument string, so both throw ImporterError. The absent "args" file shows the program was
// never started.
TEST_F(Importer, ValuesThatCannotBeArgumentsAreRefused) {
  ImporterSettings settings{make_importer(dir, kRecordArgs)};
  EXPECT_THROW(call(settings, Mapping{{"a=b", 1}}), ImporterError);
  EXPECT_THROW(call(settings, Mapping{{"k", std::string("x\0y", 3)}}), ImporterError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("args")));
}

// from_environment reads both variables on every call, and an unset program gives an empty string.
// "2.5" becomes 2500 ms, while each of "0", "-1", "x", "" and "1e9" falls back to default_timeout.
// The variables are cleared at both ends so other tests see neither.
TEST(ImporterSettingsTest, ReadFromTheEnvironment) {
  ::unsetenv("RELVO_VREK_IMPORTER");
  ::unsetenv("RELVO_VREK_IMPORTER_TIMEOUT");
  EXPECT_EQ(ImporterSettings::from_environment().program, "");
  EXPECT_EQ(ImporterSettings::from_environment().timeout, ImporterSettings::default_timeout);
  ::setenv("RELVO_VREK_IMPORTER", "/opt/vrek/import", 1);
  ::setenv("RELVO_VREK_IMPORTER_TIMEOUT", "2.5", 1);
  EXPECT_EQ(ImporterSettings::from_environment().program, "/opt/vrek/import");
  EXPECT_EQ(ImporterSettings::from_environment().timeout, std::chrono::milliseconds(2500));
  for (const char* bad : {"0", "-1", "x", "", "1e9"}) {
    ::setenv("RELVO_VREK_IMPORTER_TIMEOUT", bad, 1);
    EXPECT_EQ(ImporterSettings::from_environment().timeout, ImporterSettings::default_timeout) << bad;
  }
  ::unsetenv("RELVO_VREK_IMPORTER");
  ::unsetenv("RELVO_VREK_IMPORTER_TIMEOUT");
}

}  // namespace
}  // namespace relvo

// Construction, modes, request table and dispatch of the Conductor, in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpc-c/xml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conductor/conductor.hpp"
#include "conductor/xmlrpc_dispatch.hpp"
#include "conductor_support.hpp"
#include "core/xmlrpc_value.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "handlers.hpp"
#include "testscript/probe.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/trial.hpp"
#include "testsuite/clean.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {
namespace {

using testing::ConductorTest;
using testing::HelpKey;
using testing::help_keys;

// Reads the whole file at path into one string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ConductorTest, ConstructionBuildsTheFieldsInOrder) {
  ::testing::internal::CaptureStdout();
  // Without the verbose flag the constructor writes nothing to stdout; it creates the nested logs
  // directory a/b itself.
  Conductor c(logsdir_ + "/a/b", "relvo.log");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  EXPECT_TRUE(std::filesystem::is_directory(logsdir_ + "/a/b"));
  EXPECT_EQ(c._port(), 0);
  EXPECT_EQ(c.host(), "127.0.0.1");
  EXPECT_EQ(c.strictness(), Conductor::Mode::Strict);
  EXPECT_FALSE(c.unittest());
  EXPECT_FALSE(c.server_started());
  EXPECT_FALSE(c.server_process().has_value());
  EXPECT_TRUE(c.clients().is_empty());
  ASSERT_NE(c.relvo(), nullptr);
  EXPECT_NE(c.relvo()->testsuite(), nullptr);

  // The report log is the log file in the logs directory; the conductor's
  // own logger writes there.
  Logger& report = Logger::get("oxbench.relvo");
  // The report logger passes no records on to its parents and takes every level from Debug up. The
  // conductor's child logger writes its start line into relvo.log.
  EXPECT_FALSE(report.propagate());
  EXPECT_EQ(report.level(), LogLevel::Debug);
  EXPECT_NE(read_file(logsdir_ + "/a/b/relvo.log")
                .find(" - oxbench.relvo.conductor - INFO - Conductor logger initialized\n"),
            std::string::npos);

  const auto& hierarchy = ranking();
  // The ranking has eight slots: slot 0 holds no kind, slot 1 the test suite and slot 7 the
  // clause.
  ASSERT_EQ(hierarchy.size(), 8u);
  EXPECT_EQ(hierarchy[0], std::nullopt);
  EXPECT_EQ(hierarchy[1], CtxKind::TestSuite);
  EXPECT_EQ(hierarchy[7], CtxKind::Clause);

  std::vector<std::string> keys;
  for (const Refusal& r : refusals()) keys.emplace_back(r.key);
  // The refusal keys come in this fixed order, and each text is a template with %s slots.
  EXPECT_EQ(keys, (std::vector<std::string>{"invalid_stop_request", "invalid_start_request", "duplicate_id",
                                            "no_initinfo", "no_runinfo", "duplicate_infrahandler",
                                            "invalid_operation"}));
  EXPECT_EQ(refusal(RefusalKind::DuplicateInfraHandler).text,
            "DUPLICATE_INFRAHANDLER. A(n) %s InfraHandlerSection named '%s' already exists in %s. ");
  EXPECT_EQ(refusal(RefusalKind::InvalidOperation).text, "INVALID_OPERATION. Cannot '%s' in %s.");
}

TEST_F(ConductorTest, VerboseBannerDirectoryAndPort) {
  std::filesystem::create_directories(logsdir_);
  ::testing::internal::CaptureStdout();
  Conductor c(logsdir_, "relvo.log", true, "localhost", 5000);
  std::string stars(80, '*');
  // Verbose mode puts an 80-star line above and below the start line on stdout and makes the
  // client tree verbose; host and port are kept as given.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), stars + "\nStarting Conductor...\n" + stars + "\n");
  EXPECT_EQ(c._port(), 5000);
  EXPECT_EQ(c.host(), "localhost");
  EXPECT_TRUE(c.clients().verbose);
}

// A program started with standard descriptors closed: the Conductor gives
// each /dev/null before it opens its report log, which never takes their place.
TEST_F(ConductorTest, ClosedStandardDescriptorsAreGivenDevNullFirst) {
  int report[2];
  // The forked child reports problems as text through this pipe, because its own gtest
  // expectations would never reach the parent's results.
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With 0, 1 and 2 closed, the next descriptors opened would reuse them. If relvo.log took
    // descriptor 1, the verbose banner would land in it, which the check below catches.
    for (int fd : {0, 1, 2}) close(fd);
    std::string failure;
    {
      Conductor c(logsdir_, "relvo.log", true);
      struct stat null {};
      // Matching st_rdev with /dev/null's device number identifies each descriptor as /dev/null.
      stat("/dev/null", &null);
      for (int fd : {0, 1, 2}) {
        struct stat st {};
        // Descriptor 0 must be open read-only, and 1 and 2 write-only.
        const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
        if (fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev || mode != (fd == 0 ? O_RDONLY : O_WRONLY))
          failure += "descriptor " + std::to_string(fd) + " is not /dev/null for " + (fd ? "writing; " : "reading; ");
      }
    }
    // The block has ended, so the Conductor is already destroyed when its log is read.
    const std::string log = read_file(logsdir_ + "/relvo.log");
    if (log.find("Conductor logger initialized") == std::string::npos) failure += "the report log is empty; ";
    if (log.find("Starting Conductor...") != std::string::npos) failure += "the banner went into the report log; ";
    (void)!write(report[1], failure.data(), failure.size());
    // _exit leaves the child without running exit handlers or gtest's teardown in the copied test
    // process.
    _exit(0);
  }
  // The parent closes its write end, so read returns 0 once the child has exited and its end is
  // closed.
  close(report[1]);
  std::string failure;
  char buf[512];
  // Reads until end of file (0) or an error (-1), gathering all failure text the child sent.
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(failure, "");
}

TEST_F(ConductorTest, OwnLogHandlerAndPortInteger) {
  // Each Conductor adds its own handler to the shared report logger, so two instances add two.
  std::size_t before = Logger::get("oxbench.relvo").handlers().size();
  Conductor a(logsdir_, "a.log", false, "127.0.0.1", 1);
  Conductor b(logsdir_, "b.log", false, "127.0.0.1", 2);
  EXPECT_EQ(Logger::get("oxbench.relvo").handlers().size(), before + 2);
  // Setting a's port leaves b's at 2, because the port is held per instance.
  a._port(7);
  EXPECT_EQ(b._port(), 2);
}

TEST_F(ConductorTest, SetModeTable) {
  struct Case {
    Value mode;
    int expected;
  };
  // Only the exact word lenient, in any letter case, selects lenient; empty, padded or other words
  // select strict.
  const Case cases[] = {
      {"lenient", Conductor::Mode::Lenient}, {"LENIENT", Conductor::Mode::Lenient},
      {"Lenient", Conductor::Mode::Lenient}, {"STRICT", Conductor::Mode::Strict},
      {"", Conductor::Mode::Strict},         {" lenient", Conductor::Mode::Strict},
      {"lenient ", Conductor::Mode::Strict}, {"other", Conductor::Mode::Strict},
  };
  Conductor c(logsdir_, "relvo.log");
  for (const Case& k : cases) {
    // Each case starts from the other mode.
    c.set_mode(Mapping{{"mode", k.expected == Conductor::Mode::Strict ? "lenient" : "strict"}});
    // clienthost and pid are ignored: no client is registered.
    EXPECT_TRUE(c.call("set_mode", {Mapping{{"mode", k.mode}, {"clienthost", "h"}, {"pid", "1"}}}).is_none());
    // Because each case starts in the opposite mode, a request that changed nothing would fail
    // this check.
    EXPECT_EQ(c.strictness(), k.expected) << str(k.mode);
  }
  c.set_mode(Mapping{{"mode", "lenient"}});
  c.set_mode(Mapping{{"mode", "strict"}});
  EXPECT_EQ(c.strictness(), Conductor::Mode::Strict);
}

TEST_F(ConductorTest, SetModeFailuresKeepTheMode) {
  Conductor c(logsdir_, "relvo.log");
  c.set_mode(Mapping{{"mode", "lenient"}});
  // A missing mode key, a number, a bare text and no values at all are each refused with their own
  // error class.
  EXPECT_THROW(c.call("set_mode", {Mapping{}}), MissingArgError);
  EXPECT_THROW(c.call("set_mode", {Mapping{{"mode", 1}}}), TypeMismatchError);
  EXPECT_THROW(c.call("set_mode", {Value("lenient")}), RequestArgumentError);
  EXPECT_THROW(c.call("set_mode", {}), RequestArgumentError);
  // A mode given as none is refused as a value of the wrong type, naming the key.
  try {
    c.call("set_mode", {Mapping{{"mode", Value()}}});
    ADD_FAILURE() << "no error";
  } catch (const TypeMismatchError& e) {
    EXPECT_EQ(e.message(), "Expecting <class 'str'>, Got <class 'NoneType'>, for mode");
  }
  // After all these refusals, the lenient mode set before is still in force.
  EXPECT_EQ(c.strictness(), Conductor::Mode::Lenient);
}

TEST(ConductorRequests, TableOffersNoLifecycleOrPrivateNames) {
  const auto& table = Conductor::requests();
  EXPECT_NE(table.find("test_connection"), nullptr);
  EXPECT_NE(table.find("set_mode"), nullptr);
  // Lifecycle methods and accessors must not be callable as requests.
  for (const char* hidden : {"start_server", "run_server", "terminate_server", "port", "host", "pid", "Mode"})
    EXPECT_EQ(table.find(hidden), nullptr) << hidden;
  for (const auto& e : table.entries()) EXPECT_NE(e.name.front(), '_') << e.name;
  Conductor::RequestTable t;
  using Plain = Conductor::PlainRequest;
  // add refuses, with logic_error, any name starting with "_" and a second row with an existing
  // name, even of another shape.
  EXPECT_THROW(t.add(Plain{"_port", &Conductor::test_connection, Conductor::Wrap::None, ""}), std::logic_error);
  t.add(Conductor::PlainRequest{"x", &Conductor::test_connection, Conductor::Wrap::None, ""});
  EXPECT_THROW(t.add(Conductor::MappingRequest{"x", &Conductor::set_mode, Conductor::Wrap::None, ""}),
               std::logic_error);
}

// The table checks a request's shape before the request runs, with one text
// per shape, and makes its help text and signature from the row.
TEST_F(ConductorTest, TableChecksShapesAndDescribesEachRequest) {
  Conductor c(logsdir_, "relvo.log");
  struct ShapeCase {
    const char* request;
    List params;
    const char* text;
  };
  // Each text names the request, what it takes and what it got.
  const ShapeCase shapes[] = {
      {"set_mode", {}, "set_mode takes one mapping of named values, got 0 values"},
      {"set_mode", {Value("lenient")}, "set_mode takes one mapping of named values, got a text"},
      {"start_testcase", {Value()}, "start_testcase takes one mapping of named values, got nil"},
      {"start_testcase", {Mapping{}, Mapping{}}, "start_testcase takes one mapping of named values, got 2 values"},
      {"register_client", {Value("h"), Value("1")},
       "register_client takes 4 values (clienthost, pid, parenthost, parentpid), got 2 values"},
      {"stop_client", {Value("h")}, "stop_client takes 2 values (clienthost, pid), got 1 value"},
      {"get_stack_size", {}, "get_stack_size takes 1 value, got 0 values"},
      {"test_connection", {Value(1)}, "test_connection takes no values, got 1 value"},
  };
  for (const ShapeCase& k : shapes) {
    try {
      // call raises each shape error before the request body runs, with exactly the listed text.
      c.call(k.request, k.params);
      ADD_FAILURE() << k.request << ": no error";
    } catch (const RequestArgumentError& e) {
      EXPECT_STREQ(e.what(), k.text);
    }
  }
  // Nothing ran: no client was registered by the refused call.
  EXPECT_TRUE(c.clients().is_empty());

  // The help lists the keys of the rows, then those read without a row,
  // with their types; nested mappings list their own keys one level deeper.
  struct Described {
    const char* request;
    Conductor::Shape shape;
    const char* signature;
    std::vector<HelpKey> first_keys;
  };
  const Described described[] = {
      {"start_testcase", Conductor::Shape::Mapping, "n:S",
       {{0, "tcid", "text", true}, {0, "logfilepath", "text", true}, {0, "pid", "text", true},
        {0, "clienthost", "text", true}, {0, "variance", "text", false}, {0, "name", "text", false},
        {0, "xref", "mapping", false}, {1, "file", "text", false}, {1, "line", "integer", false}}},
      {"start_stride", Conductor::Shape::Mapping, "n:S",
       {{0, "id", "text", true}, {0, "index", "text", true}, {0, "logfilepath", "text", true},
        {0, "name", "text", true}, {0, "continue_", "boolean", true}, {0, "clienthost", "text", true},
        {0, "pid", "text", true}, {0, "xref", "mapping", false}}},
      {"set_result", Conductor::Shape::Mapping, "n:S",
       {{0, "pid", "text", true}, {0, "clienthost", "text", true}, {0, "result", "mapping", true},
        {1, "value", "text", true}, {1, "mode", "text", false}}},
      {"stop_batchrun", Conductor::Shape::Mapping, "n:S",
       {{0, "pid", "text", true}, {0, "clienthost", "text", true},
        {0, "num_tasks", "integer or real number", false}}},
      {"stop_open_contexts", Conductor::Shape::Mapping, "n:S", {}},
      {"register_client", Conductor::Shape::Values, "",
       {{0, "clienthost", "text", true}, {0, "pid", "text", true}, {0, "parenthost", "text", true},
        {0, "parentpid", "text", true}}},
      {"get_stack_size", Conductor::Shape::Values, "i:S", {}},
      {"test_connection", Conductor::Shape::None, "b:", {}},
  };
  for (const Described& d : described) {
    SCOPED_TRACE(d.request);
    const Conductor::RequestEntry* e = Conductor::requests().find(d.request);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->shape, d.shape);
    EXPECT_EQ(e->signature, d.signature);
    std::vector<HelpKey> keys = help_keys(e->help);
    // Only the leading keys are compared: the parsed list is cut to the expected count, so keys
    // listed later do not affect the result.
    if (keys.size() > d.first_keys.size()) keys.resize(d.first_keys.size());
    EXPECT_EQ(keys, d.first_keys) << e->help;
  }
  EXPECT_NE(Conductor::requests().find("stop_open_contexts")->help.find("it reads none of them"), std::string::npos);
  EXPECT_NE(Conductor::requests().find("get_stack_size")->help.find("Takes 1 plain value, which it does not read"),
            std::string::npos);
}

// Every help text says what the request answers, keeps its lines to a
// terminal's width, and writes every key line in the one form that
// clients parse.
TEST(ConductorRequests, EveryHelpTextIsComplete) {
  // This is the same key-line pattern that help_keys in the test support parses.
  static const std::regex key_line(R"(^  ( *)(\S+) +(.+?), (mandatory|optional)(: .*)?$)");
  // Types use a fixed vocabulary, optionally with "or" alternatives, or "list of" something, or
  // "mapping or text".
  static const std::regex type_words(
      R"(^(text|integer|boolean|real number|mapping|list|any|report element)( or [a-z ]+)?$|^list of .+|^mapping or text$)");
  for (const auto& e : Conductor::requests().entries()) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(e.help.find("\nAnswers: "), std::string::npos) << e.help;
    std::size_t start = 0;
    bool in_keys = false;
    while (start < e.help.size()) {
      std::size_t end = e.help.find('\n', start);
      if (end == std::string::npos) end = e.help.size();
      const std::string line = e.help.substr(start, end - start);
      start = end + 1;
      EXPECT_LE(line.size(), 100u) << line;
      // Lines stay within 100 characters. A "Takes ...:" line or one ending in ", also:" opens a
      // key block, and any line not indented by two spaces closes it.
      if (line.ends_with(":") && (line.starts_with("Takes ") || line.ends_with(", also:"))) {
        in_keys = true;
        continue;
      }
      if (!line.starts_with("  ")) in_keys = false;
      std::smatch m;
      if (in_keys && std::regex_match(line, m, key_line)) {
        // Nesting adds two spaces per level, so the extra indent must be even.
        EXPECT_EQ(m[1].length() % 2, 0) << line;
        EXPECT_TRUE(std::regex_match(m[3].str(), type_words)) << line;
      }
    }
  }
}

// The help of a row cannot contradict the row, nor leave a key without a
// type: the table refuses it when it is built.
TEST(ConductorRequests, HelpThatContradictsItsRowIsRefused) {
  using Need = KeyHelp::Need;
  // Two rows: tcid as mandatory text and xref as an optional mapping, which the accepted help
  // below reports that way.
  const ArgsDef rows{{"tcid", 1, Kind::Text}, {"xref", 0, Kind::Mapping}};
  // Each help breaks one rule: tcid marked optional against its row, xref typed list, a key
  // without a type, a row claim with no row, and a nested key claimed as a row.
  const RequestHelp faulty[] = {
      {.keys = {{"tcid", "text", Need::Optional}}},
      {.keys = {{"xref", "list", Need::Optional}}},
      {.keys = {{"extra", "", Need::Optional}}},
      {.keys = {{"extra", "mapping", Need::Row}}},
      {.keys = {{"xref", "mapping", Need::Optional, "", {{"file", "text", Need::Row}}}}},
  };
  for (const RequestHelp& doc : faulty) {
    Conductor::RequestTable t;
    EXPECT_THROW(t.add(Conductor::MappingRequest{"x", &Conductor::set_mode, Conductor::Wrap::None, "X.", rows}, doc),
                 std::logic_error);
  }
  Conductor::RequestTable t;
  t.add(Conductor::MappingRequest{"x", &Conductor::set_mode, Conductor::Wrap::None, "X.", rows},
        {.keys = {{"xref", "mapping", Need::Optional, "", {{"file", "text", Need::Optional}}}}});
  // The accepted help lists tcid from its row even though the help names only xref, and then
  // xref's nested file key one level deeper.
  EXPECT_EQ(help_keys(t.find("x")->help), (std::vector<HelpKey>{{0, "tcid", "text", true},
                                                                {0, "xref", "mapping", false},
                                                                {1, "file", "text", false}}));
}

// Every stop request that the context-kind table names is a request of the
// table taking one mapping; every tag belongs to one kind only; the tags whose
// result the clean-up sets first are the common sections'.
TEST(ContextKindTable, NamesRequestsOfTheTableAndTagsOnce) {
  const auto& table = Conductor::requests();
  std::vector<std::string> set_first;
  for (const char* tag :
       {"testsuite", "batchrun", "testscript", "testcase", "subtest", "section", "setup", "cleanup",
        "commonSetup", "commonVerify", "commonCleanup", "commonModify", "subSection", "step", "setupHandler",
        "prerunHandler", "postrunHandler", "reportHandler", "pretestHandler", "posttestHandler",
        "pretestcaseHandler", "posttestcaseHandler", "trialHandler", "lxhandler", "clean"}) {
    SCOPED_TRACE(tag);
    const TagStop* stop = stop_of_tag(tag);
    ASSERT_NE(stop, nullptr);
    const Conductor::RequestEntry* e = table.find(stop->request);
    ASSERT_NE(e, nullptr) << stop->request;
    // Every stop request named for a tag is in the table and takes one mapping.
    EXPECT_EQ(e->shape, Conductor::Shape::Mapping);
    if (stop->result == CleanupResult::SetFirst) set_first.emplace_back(tag);
  }
  EXPECT_EQ(stop_of_tag("noSuchTag"), nullptr);
  std::vector<std::string> common = Stanza::common_section_tags;
  std::sort(common.begin(), common.end());
  // Both lists are sorted, so the sets are compared rather than the order they were found in.
  std::sort(set_first.begin(), set_first.end());
  EXPECT_EQ(set_first, common);

  // How _stop_ctx closes each kind, the first kind in table order winning.
  struct Closing {
    DocNodePtr element;
    KindStop::By by;
    std::string_view request;
  };
  const Closing closings[] = {
      {std::make_shared<Trial>("t"), KindStop::Request, "stop_testcase"},
      {std::make_shared<Probe>("p"), KindStop::Request, "stop_subtest"},
      {std::make_shared<Stanza>("commonSetup"), KindStop::Request, "stop_stanza"},
      {std::make_shared<InfraHandlerSection>("trialHandler"), KindStop::HandlerCore, ""},
      {std::make_shared<Clean>(), KindStop::Request, "stop_clean"},
      {std::make_shared<Result>(), KindStop::Nothing, ""},
  };
  for (const Closing& k : closings) {
    SCOPED_TRACE(k.element->text_form());
    const KindStop stop = stop_of_element(*k.element);
    EXPECT_EQ(stop.by, k.by);
    EXPECT_EQ(stop.request, k.request);
    // When closing goes through a request, that request must exist in the table.
    if (stop.by == KindStop::Request) {
      EXPECT_NE(table.find(stop.request), nullptr);
    }
  }
}

// Runs one call through the endpoint's dispatch over `table`; the call is
// written and the answer read by the xmlrpc-c client's codec.
xmlrpc_c::rpcOutcome dispatch(Conductor& c, const Conductor::RequestTable& table, const std::string& method,
                              const List& params) {
  xmlrpc_c::paramList pl;
  for (const Value& v : params) pl.add(to_xmlrpc(v));
  std::string call;
  // The Values are turned into xmlrpc-c values and serialized to call XML, as a remote client
  // would send them.
  xmlrpc_c::xml::generateCall(method, pl, &call);
  // answer_call handles the XML against the given table and returns response XML, which
  // parseResponse decodes into a result or a fault.
  std::string answer = answer_call(c, call, table);
  xmlrpc_c::rpcOutcome outcome;
  xmlrpc_c::xml::parseResponse(answer, &outcome);
  return outcome;
}

TEST_F(ConductorTest, FailuresAreFaultsNilPasses) {
  Conductor c(logsdir_, "relvo.log");
  using Mapped = Conductor::MappingRequest;
  // A private table whose rows each throw a different kind of error, plus one echo row.
  Conductor::RequestTable table;
  table.add(Mapped{"relvo_fault",
                   [](Conductor&, const Mapping&) -> Value { throw UnknownClientError("h", 5); },
                   Conductor::Wrap::LogIt, ""});
  table.add(Mapped{"plain_error",
                   [](Conductor&, const Mapping&) -> Value { throw std::out_of_range("no such key"); },
                   Conductor::Wrap::None, ""});
  table.add(Mapped{"validation", [](Conductor&, const Mapping&) -> Value { throw MissingArgError("mode"); },
                   Conductor::Wrap::None, ""});
  table.add(
      Mapped{"unknown", [](Conductor&, const Mapping&) -> Value { throw 42; }, Conductor::Wrap::None, ""});
  table.add(Conductor::ValuesRequest{"echo", [](Conductor&, const List& p) { return Value(p); },
                                     Conductor::Wrap::LogIt, "", {"a", "b"}});

  struct Case {
    std::string method;
    int code;
    std::string text;
  };
  // A relvo fault keeps its own code and text. Everything else gets code 1: a standard exception
  // its class and what(), a validation error its repr and message, any other throw "unknown
  // error".
  const Case faults[] = {
      {"relvo_fault", 108, "Client (host: h, pid: 5) not registered with the server (or has been terminated)."},
      {"plain_error", 1, "out_of_range: no such key"},
      {"validation", 1, "MissingArgError('mode'): Argument mode not provided"},
      {"unknown", 1, "unknown error"},
  };
  for (const Case& k : faults) {
    auto outcome = dispatch(c, table, k.method, {Mapping{{"clienthost", "h"}, {"pid", "5"}}});
    ASSERT_FALSE(outcome.succeeded()) << k.method;
    EXPECT_EQ(outcome.getFault().getCode(), k.code) << k.method;
    EXPECT_EQ(outcome.getFault().getDescription(), k.text) << k.method;
  }
  // The LogIt wrap logged the call with its caller pair, and then its failure.
  EXPECT_TRUE(records_->contains("relvo_fault called by ('h', '5')"));
  EXPECT_TRUE(records_->contains("relvo_fault failed"));

  auto outcome = dispatch(c, table, "echo", {Value(), Mapping{{"a", Value()}}});
  ASSERT_TRUE(outcome.succeeded());
  Value back = from_xmlrpc(outcome.getResult());
  // None values inside the list and the mapping survive the round trip both ways.
  EXPECT_TRUE(back == Value(List{Value(), Mapping{{"a", Value()}}}));

  // A name that the table does not hold is a fault as well.
  EXPECT_FALSE(dispatch(c, table, "missing", {}).succeeded());
  // A shape error raised through dispatch also comes back as a fault.
  EXPECT_FALSE(dispatch(c, Conductor::requests(), "test_connection", {Value(1)}).succeeded());
}

TEST_F(ConductorTest, LifecycleBeforeStartFailsSilently) {
  Conductor c(logsdir_, "relvo.log");
  std::size_t logged = records_->records.size();
  std::size_t handlers = Logger::get("oxbench.relvo").handlers().size();
  // Before start_server, pid and terminate_server throw logic_error without logging anything or
  // adding handlers.
  EXPECT_THROW(c.pid(), std::logic_error);
  EXPECT_THROW(c.terminate_server(), std::logic_error);
  EXPECT_EQ(records_->records.size(), logged);
  EXPECT_EQ(Logger::get("oxbench.relvo").handlers().size(), handlers);
}

}  // namespace
}  // namespace relvo

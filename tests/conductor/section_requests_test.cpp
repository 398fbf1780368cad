// The common sections of a test script, the section stops and the clauses, in
// process (no server).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "conductor/conductor.hpp"
#include "conductor_support.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "infra.hpp"
#include "results/summary.hpp"
#include "testscript/clause.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {
namespace {

using testing::kHost;
using testing::mandatory_keys;
using testing::who;

// The text form of the section class as it appears in the INVALID_START_REQUEST and
// INVALID_STOP_REQUEST messages compared below; kClauseClass plays the same part in the messages
// about clauses.
const std::string kStanzaClass = "<class 'oxbench.relvo.testscript.stanza.Stanza'>";
const std::string kClauseClass = "<class 'oxbench.relvo.testscript.clause.Clause'>";

// Fixture for the common-section, section-stop and clause requests. It builds on RequestsTest's
// conductor and clients, and gives every test one log file whose growing size the log slices are
// measured against.
class SectionRequests : public testing::RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    log_path_ = root_ + "/script.log";
    // An ofstream opened without a mode truncates, so each SetUp, including the TearDown/SetUp
    // pairs inside a test, starts from exactly 10 bytes. The first slice on this log therefore
    // begins at offset 10.
    std::ofstream(log_path_) << std::string(10, 'x');
  }

  // Appends `n` bytes to the script's log, as the script's output would.
  void write_log(std::size_t n) { std::ofstream(log_path_, std::ios::app) << std::string(n, 'y'); }

  // Opens the job's test script for client "2" on the shared log and returns it. The tests compare
  // cur("2") against it to show that a refused or finished request left the script current.
  TestScriptPtr open_script() {
    open_job_script(log_path_);
    return std::dynamic_pointer_cast<TestScript>(cur("2"));
  }
  // Adds the shared log path to `more`, which is taken by value, so every common start passes its
  // logfilepath check. Tests that want that check to fail build their arguments by hand instead.
  void start_common(const char* request, const char* pid = "2", Mapping more = {}) {
    more.set("logfilepath", log_path_);
    req(request, who(pid, std::move(more)));
  }
  // No logfilepath is sent here, so the clause falls back on its section's log unless `more`
  // carries one.
  void start_clause(const char* name, Mapping more = {}) {
    more.set("name", name);
    req("start_clause", who("2", std::move(more)));
  }
  // Starts a step with the fixed index "0" and continue_ false; `id` serves as its name too.
  void start_step(const char* id) {
    req("start_stride",
        who("2",
            {{"id", id}, {"index", "0"}, {"logfilepath", log_path_}, {"name", id}, {"continue_", false}}));
  }

  // Path of the log that SetUp seeds under root_ and write_log appends to.
  std::string log_path_;
};

// An element's log file and its byte window as one comparable value. The tests expect a size of -1
// while the element is still open, and the bytes written until its stop once it is stopped.
struct Slice {
  std::string filepath;
  std::optional<std::int64_t> begin, size;
  bool operator==(const Slice&) const = default;
};
// Lets gtest print a Slice when a comparison fails; an empty offset prints as "?".
std::ostream& operator<<(std::ostream& os, const Slice& s) {
  return os << "{" << s.filepath << ", " << (s.begin ? std::to_string(*s.begin) : "?") << ", "
            << (s.size ? std::to_string(*s.size) : "?") << "}";
}
// Reads the element's log file as a LogFile and copies its path and its begin and size offsets.
Slice slice_of(const DocNodePtr& e) {
  auto lf = std::dynamic_pointer_cast<LogFile>(e->get_logfile());
  return {lf->filepath(), lf->begin_offset(), lf->size_offset()};
}

// The element's "result" child; the tests read its value and mode after a stop.
ResultPtr result_of(const DocNodePtr& e) { return e->child_as<Result>("result"); }

// ---------------------------------------------------------------- argument tables

// Each start checks its own table before anything else; a failed check
// leaves the tree and the stacks as they were.
TEST_F(SectionRequests, ArgumentTablesOfTheStarts) {
  // The three keys checked here are the ones that every start table requires.
  auto script = open_script();
  struct Case {
    const char* request;
    Mapping args;
    std::string error;
  };
  // Message prefix for an integer sent where text is expected; each case appends the argument's
  // name.
  const std::string text_for = "TypeMismatchError: Expecting <class 'str'>, Got <class 'int'>, for ";
  const Mapping text_pid_host{{"pid", "2"}, {"clienthost", kHost}};
  // The first three rows each drop one required key: logfilepath, pid and clienthost in turn. The
  // fourth sends an integer logfilepath. The rest send a wrong type for one optional key, and
  // extra must be a mapping, so text fails with the dict message.
  const Case common[] = {
      {"start_commonsetup", who("2"), "MissingArgError: Argument logfilepath not provided"},
      {"start_commonverify",
       {{"logfilepath", log_path_}, {"clienthost", kHost}},
       "MissingArgError: Argument pid not provided"},
      {"start_commonmodify",
       {{"logfilepath", log_path_}, {"pid", "2"}},
       "MissingArgError: Argument clienthost not provided"},
      {"start_commoncleanup", {{"logfilepath", 1}}, text_for + "logfilepath"},
      {"start_commonsetup", who("2", {{"logfilepath", log_path_}, {"name", 5}}), text_for + "name"},
      {"start_commonverify", who("2", {{"logfilepath", log_path_}, {"module", 5}}), text_for + "module"},
      {"start_commonmodify", who("2", {{"logfilepath", log_path_}, {"description", 5}}),
       text_for + "description"},
      {"start_commonsetup", who("2", {{"logfilepath", log_path_}, {"path", 5}}), text_for + "path"},
      {"start_commoncleanup", who("2", {{"logfilepath", log_path_}, {"extra", "x"}}),
       "TypeMismatchError: Expecting <class 'dict'>, Got <class 'str'>, for extra"},
      {"start_commoncleanup", who("2", {{"logfilepath", log_path_}, {"description", 5}}),
       text_for + "description"},
  };
  // After each refusal the script is still current and the stack keeps the depth of 3 that
  // open_script leaves. No common section of any tag was added to the script.
  for (const Case& k : common) {
    SCOPED_TRACE(k.request + (" " + k.error));
    EXPECT_EQ(error_of([&] { req(k.request, k.args); }), k.error);
    EXPECT_EQ(cur("2"), script);
    EXPECT_EQ(stack_size(), 3);
    for (const std::string& tag : Stanza::common_section_tags)
      EXPECT_TRUE(script->common_sections(tag).empty()) << tag;
  }
  // The cleanup table lists neither name nor module nor path: they pass
  // unchecked to the section.
  start_common("start_commoncleanup", "2", {{"name", 5}, {"module", 5}, {"path", 5}});
  // The integer name, module and path from the line above were accepted, so the cleanup section is
  // open and current.
  EXPECT_EQ(cur("2")->get_tag(), "commonCleanup");
  req("stop_commoncleanup", who("2"));

  // Opens a common setup as the parent for the refused clause starts that follow.
  start_common("start_commonsetup");
  auto section = std::dynamic_pointer_cast<Stanza>(cur("2"));
  // The clause table requires name, pid and clienthost. It wants mappings for xref and id, and
  // text for every other optional key.
  const Case clause[] = {
      {"start_clause", who("2"), "MissingArgError: Argument name not provided"},
      {"start_clause", {{"clienthost", kHost}, {"name", "c"}}, "MissingArgError: Argument pid not provided"},
      {"start_clause", who("2", {{"name", 5}}), text_for + "name"},
      {"start_clause", who("2", {{"name", "c"}, {"logfilepath", 1}}), text_for + "logfilepath"},
      {"start_clause", who("2", {{"name", "c"}, {"variance", 1}}), text_for + "variance"},
      {"start_clause", who("2", {{"name", "c"}, {"xref", "x"}}),
       "TypeMismatchError: Expecting <class 'dict'>, Got <class 'str'>, for xref"},
      {"start_clause", who("2", {{"name", "c"}, {"id", "x"}}),
       "TypeMismatchError: Expecting <class 'dict'>, Got <class 'str'>, for id"},
      {"start_clause", who("2", {{"name", "c"}, {"module", 1}}), text_for + "module"},
      {"start_clause", who("2", {{"name", "c"}, {"description", 1}}), text_for + "description"},
      {"start_clause", who("2", {{"name", "c"}, {"path", 1}}), text_for + "path"},
  };
  // Each refused clause start leaves the setup current and adds no clause to it.
  for (const Case& k : clause) {
    SCOPED_TRACE(k.error);
    EXPECT_EQ(error_of([&] { req(k.request, k.args); }), k.error);
    EXPECT_EQ(cur("2"), section);
    EXPECT_TRUE(section->clauses().empty());
  }

  // The help texts name the mandatory keys of each table.
  for (const char* request :
       {"start_commonsetup", "start_commonverify", "start_commoncleanup", "start_commonmodify"}) {
    // Conductor::requests() is looked up by request name. mandatory_keys reads the required keys
    // out of the help text in their listed order.
    const std::string help = Conductor::requests().find(request)->help;
    EXPECT_EQ(mandatory_keys(help), (std::vector<std::string>{"logfilepath", "pid", "clienthost"})) << help;
  }
  EXPECT_EQ(mandatory_keys(Conductor::requests().find("start_clause")->help),
            (std::vector<std::string>{"pid", "clienthost", "name"}));
}

// An extra that is no mapping fails in the cleanup start's own table, before
// the caller is looked up; the other starts leave it to start_stanza, after
// their caller and context tests.
TEST_F(SectionRequests, ExtraCheckedByOwnTableOrStanza) {
  auto script = open_script();
  const Mapping bad_extra{{"logfilepath", "/x"}, {"extra", "text"}};
  const std::string mismatch = "TypeMismatchError: Expecting <class 'dict'>, Got <class 'str'>, for extra";
  // The client "99" is not registered, yet the cleanup start still reports the mistyped extra,
  // because its own table runs before the caller is looked up.
  EXPECT_EQ(error_of([&] { req("start_commoncleanup", who("99", bad_extra)); }), mismatch);
  // The modify start fails on the unknown client first, so its extra is checked later.
  EXPECT_EQ(error_of([&] { req("start_commonmodify", who("99", bad_extra)); }), "UnknownClientError");
  // For the known client the modify start gets as far as start_stanza, which reports the same
  // mismatch. No commonModify section is left behind and the script stays current.
  EXPECT_EQ(error_of([&] { req("start_commonmodify", who("2", bad_extra)); }), mismatch);
  EXPECT_TRUE(script->common_sections("commonModify").empty());
  EXPECT_EQ(cur("2"), script);
}

// ---------------------------------------------------------------- common starts

TEST_F(SectionRequests, CommonStartsOpenTheirSection) {
  auto script = open_script();
  const std::pair<const char*, const char*> kinds[] = {{"start_commonsetup", "commonSetup"},
                                                       {"start_commonverify", "commonVerify"},
                                                       {"start_commoncleanup", "commonCleanup"},
                                                       {"start_commonmodify", "commonModify"}};
  // The seeded log holds 10 bytes, so the first section begins at 10. Each round writes 7 bytes,
  // so the next sections begin at 17, 24 and 31.
  std::int64_t begin = 10;
  for (const auto& [request, tag] : kinds) {
    SCOPED_TRACE(request);
    // A section id sent by the caller is replaced by the request's own.
    start_common(request, "2", {{"sectionid", "bogus"}});
    // Each section's text form carries its tag twice: the tag also serves as its name.
    DocNodePtr section = cur("2");
    ASSERT_NE(section, script);
    EXPECT_EQ(section->get_tag(), tag);
    EXPECT_EQ(section->text_form(), std::string("Stanza(tag='") + tag + "', name='" + tag + "')");
    EXPECT_EQ(section->get_parent(), script);
    ASSERT_EQ(script->common_sections(tag).size(), 1u);
    EXPECT_EQ(script->common_sections(tag)[0].as_element(), section);
    // One deeper than the script's depth of 3.
    EXPECT_EQ(stack_size(), 4);
    EXPECT_EQ(slice_of(section), (Slice{log_path_, begin, -1}));
    write_log(7);
    // Builds the stop's name by dropping the six letters of "start_": for example,
    // "start_commonverify" gives "commonverify", which becomes "stop_commonverify".
    req((std::string("stop_") + std::string(request).substr(6)).c_str(), who("2"));
    EXPECT_TRUE(section->isstopped());
    // The stop keeps the begin offset and fixes the size to the 7 bytes written since the start.
    EXPECT_EQ(slice_of(section), (Slice{log_path_, begin, 7}));
    EXPECT_EQ(cur("2"), script);
    begin += 7;
  }
  // No stanza carries the caller's id, which shows that it was never used.
  EXPECT_EQ(script->get_stanza("bogus"), nullptr);
}

TEST_F(SectionRequests, MisplacedCommonStartIsRefused) {
  struct Case {
    const char* context;  // what is current when the start comes
    std::string shown;    // its text form in the message
  };
  // Each context to refuse the start in, with the text form the message shows for it.
  const Case cases[] = {
      {"nothing", "None"},
      {"testcase", "Testcase(id=tc1)"},
      {"subtest", "SubTest(id=st1)"},
      {"section", "Stanza(tag='section', name='sec1')"},
      {"common", "Stanza(tag='commonVerify', name='commonVerify')"},
  };
  // Every case runs in both modes. A fresh fixture per run keeps a caller terminated in strict
  // mode from affecting the next run.
  for (bool strict : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.context) + (strict ? " strict" : " lenient"));
      TearDown();
      SetUp();
      if (!strict) lenient();
      const std::string context = k.context;
      // For "nothing", both clients are registered but no script is opened, so there is no current
      // context and the message shows None.
      if (context == "nothing") {
        reg("1");
        reg("2", "1");
      } else {
        open_script();
      }
      if (context == "testcase" || context == "subtest" || context == "section")
        req("start_testcase", who("2", {{"tcid", "tc1"}, {"logfilepath", log_path_}}));
      if (context == "subtest")
        req("start_subtest", who("2", {{"subtcid", "st1"}, {"logfilepath", log_path_}}));
      if (context == "section")
        req("start_stanza", who("2", {{"sectionid", "sec1"}, {"logfilepath", log_path_}}));
      if (context == "common") start_common("start_commonverify");
      const DocNodePtr before = cur("2");
      const std::int64_t size = stack_size();
      // The same message text in both modes; in strict mode the error adds the process and host in
      // front.
      const std::string message =
          "INVALID_START_REQUEST. Cannot start " + kStanzaClass + " context inside " + k.shown + ".";
      // Clears earlier records so that warnings()[0] is the warning from this start.
      records_->records.clear();
      if (strict) {
        EXPECT_EQ(error_of([&] { start_common("start_commoncleanup"); }),
                  "In process 2 on testhost: " + message);
        // The caller is closed down and terminated.
        EXPECT_EQ(error_of([&] { cur("2"); }), "UnknownClientError");
      } else {
        // Lenient: the request answers none and leaves the current context and the stack depth as
        // they were.
        EXPECT_TRUE(req("start_commoncleanup", who("2", {{"logfilepath", log_path_}})).is_none());
        EXPECT_EQ(cur("2"), before);
        EXPECT_EQ(stack_size(), size);
      }
      // Both modes log the refusal as a warning.
      ASSERT_FALSE(warnings().empty());
      EXPECT_EQ(warnings()[0], message);
      // Checks every script of the batch run, not only the current one, for a stray commonCleanup
      // section.
      auto suite = c_->relvo()->testsuite();
      for (const Value& s : suite->batchrun()->testscripts())
        EXPECT_TRUE(s.element_as<TestScript>()->common_sections("commonCleanup").empty());
    }
  }
}

// A second start of a kind finds the section again: it is updated, never
// reopened, and the refusal closes nothing.
TEST_F(SectionRequests, RepeatedCommonStartUpdatesTheSection) {
  auto script = open_script();
  records_->records.clear();
  start_common("start_commonsetup", "2", {{"description", "first"}});
  // The first start sets the given attributes on the new section, which shows in the records.
  EXPECT_TRUE(records_->contains("set_attribute called"));
  auto section = std::dynamic_pointer_cast<Stanza>(cur("2"));
  EXPECT_EQ(section->description(), Value("first"));
  req("stop_commonsetup", who("2"));
  // In strict mode a second commonSetup start raises DUPLICATE_ID after the update has already
  // been made. The description becomes "second", the script stays current at depth 3 and the
  // section stays single.
  EXPECT_EQ(
      error_of([&] {
        start_common("start_commonsetup", "2", {{"description", "second"}});
      }),
      "In process 2 on testhost: DUPLICATE_ID. A Stanza with ID commonSetup already exists in TestScript. "
      "Attributes of the existing one will be updated.");
  EXPECT_EQ(cur("2"), script);
  EXPECT_EQ(stack_size(), 3);
  EXPECT_EQ(section->description(), Value("second"));
  ASSERT_EQ(script->common_sections("commonSetup").size(), 1u);

  // In lenient mode the same repeat answers none and passes through start_stanza without
  // set_attribute, yet the description still changes to "third".
  lenient();
  records_->records.clear();
  EXPECT_TRUE(
      req("start_commonsetup", who("2", {{"logfilepath", log_path_}, {"description", "third"}})).is_none());
  EXPECT_TRUE(records_->contains("start_stanza called"));
  EXPECT_FALSE(records_->contains("set_attribute"));
  EXPECT_EQ(cur("2"), script);
  EXPECT_EQ(section->description(), Value("third"));
  EXPECT_EQ(script->common_sections("commonSetup").size(), 1u);
  // The description step ran for no section: the test script was left alone.
  EXPECT_FALSE(script->has_field("description"));
  EXPECT_FALSE(script->has_field("extra"));
}

// Given text is kept, while empty text, a none value and a missing key all end as "".
TEST_F(SectionRequests, DescriptionOfACommonSetup) {
  const std::pair<Mapping, Value> cases[] = {
      {{{"description", "the setup"}}, Value("the setup")},
      {{{"description", ""}}, Value("")},
      {{{"description", Value()}}, Value("")},
      {{}, Value("")},
  };
  // Each case gets a fresh fixture, since a second commonSetup start in one script would be a
  // duplicate.
  for (const auto& [more, expected] : cases) {
    TearDown();
    SetUp();
    open_script();
    start_common("start_commonsetup", "2", more);
    auto section = std::dynamic_pointer_cast<Stanza>(cur("2"));
    ASSERT_EQ(section->get_tag(), "commonSetup");
    EXPECT_EQ(section->description(), expected);
  }
}

// ---------------------------------------------------------------- section stops

// A result given to any of the five stops is stored once; the common setup,
// verify and cleanup results count once in the test script and the suite,
// the common modify result never.
TEST_F(SectionRequests, StopsStoreAndCountAResultOnce) {
  auto script = open_script();
  auto suite = c_->relvo()->testsuite();
  struct Case {
    const char* start;
    const char* stop;
    bool counted;
  };
  // The last row opens a modify section and closes it with the generic stop_stanza instead of its
  // own stop.
  const Case cases[] = {{"start_commonsetup", "stop_commonsetup", true},
                        {"start_commonverify", "stop_commonverify", true},
                        {"start_commoncleanup", "stop_commoncleanup", true},
                        {"start_commonmodify", "stop_commonmodify", false},
                        {"start_commonmodify", "stop_stanza", false}};
  // Running total of counted results; row by row the suite's passed count is expected to be 1, 2,
  // 3, 3, 3.
  std::int64_t counted = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stop);
    if (std::string(k.stop) == "stop_stanza") {
      // stop_stanza closes a common section too; a repeated modify start would
      // be a duplicate, so a fresh script holds this one.
      req("stop_testscript", who("2"));
      req("start_testscript", who("2", {{"logfilepath", log_path_}}));
      // Reassigned so that the later checks of cur("2") compare against the fresh script.
      script = std::dynamic_pointer_cast<TestScript>(cur("2"));
    }
    start_common(k.start);
    DocNodePtr section = cur("2");
    // "PASSED" is stored lowered as "passed", and the mode "manual" is kept as given.
    req(k.stop, who("2", {{"result", Mapping{{"value", "PASSED"}, {"mode", "manual"}}}}));
    EXPECT_EQ(result_of(section)->value(), Value("passed"));
    EXPECT_EQ(result_of(section)->mode(), Value("manual"));
    EXPECT_TRUE(section->isstopped());
    EXPECT_EQ(cur("2"), script);
    if (k.counted) ++counted;
    EXPECT_EQ(suite->summary()->get_count("passed"), counted);
  }
  EXPECT_EQ(counted, 3);
}

// The first part runs in strict mode, the fixture's default here.
TEST_F(SectionRequests, ACommonStopNeedsItsOwnTag) {
  open_script();
  req("start_testcase", who("2", {{"tcid", "tc1"}, {"logfilepath", log_path_}}));
  req("start_stanza", who("2", {{"sectionid", "sec1"}, {"logfilepath", log_path_}}));
  // stop_stanza would close this section; stop_commonsetup refuses it.
  EXPECT_EQ(error_of([&] { req("stop_commonsetup", who("2")); }),
            "In process 2 on testhost: INVALID_STOP_REQUEST. Received stop request for " + kStanzaClass +
                " in a Stanza(tag='section', name='sec1') context.");
  // In strict mode the refusal terminates client "2", so looking it up afterwards fails.
  EXPECT_EQ(error_of([&] { cur("2"); }), "UnknownClientError");

  // Lenient: another common section is current; only a warning, it stays open.
  TearDown();
  SetUp();
  lenient();
  auto script = open_script();
  start_common("start_commonverify");
  DocNodePtr verify = cur("2");
  records_->records.clear();
  // The given "passed" is stored nowhere: verify stays open and current, and its result is still
  // "".
  EXPECT_TRUE(req("stop_commonsetup", who("2", {{"result", Mapping{{"value", "passed"}}}})).is_none());
  EXPECT_EQ(cur("2"), verify);
  EXPECT_FALSE(verify->isstopped());
  EXPECT_EQ(result_of(verify)->value(), Value(""));
  // Two warnings in order: the refusal, then a note that the stop's class could not be related to
  // the current section.
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"INVALID_STOP_REQUEST. Received stop request for " + kStanzaClass +
                                          " in a Stanza(tag='commonVerify', name='commonVerify') context.",
                                      "Could not determine the relationship between " + kStanzaClass +
                                          " and Stanza(tag='commonVerify', name='commonVerify')"}));
  // Closes verify by its own stop before the stack is taken down.
  req("stop_commonverify", who("2"));

  // With nothing current, every one of the five stops is misplaced.
  req("stop_testscript", who("2"));
  req("stop_batchrun", who("1"));
  req("stop_testsuite", who("1"));
  // Lenient mode still holds, so each of the five stops answers none and warns about a None
  // context.
  for (const char* stop :
       {"stop_stanza", "stop_commonsetup", "stop_commonverify", "stop_commoncleanup", "stop_commonmodify"}) {
    records_->records.clear();
    EXPECT_TRUE(req(stop, who("2")).is_none());
    ASSERT_FALSE(warnings().empty()) << stop;
    EXPECT_EQ(warnings()[0],
              "INVALID_STOP_REQUEST. Received stop request for " + kStanzaClass + " in a None context.");
  }
}

// A result that the section's result element refuses ends the stop before
// anything is closed.
TEST_F(SectionRequests, AFailedResultLeavesTheSectionOpen) {
  auto script = open_script();
  start_common("start_commonverify");
  DocNodePtr verify = cur("2");
  EXPECT_EQ(error_of([&] {
              // A result mapping without a value is refused before the section is touched.
              req("stop_stanza", who("2", {{"result", Mapping{{"mode", "auto"}}}}));
            }),
            "MissingArgError: Argument value not provided");
  EXPECT_EQ(error_of([&] {
              // A result given as text instead of a mapping is refused the same way.
              req("stop_commonverify", who("2", {{"result", "passed"}}));
            }),
            "TypeMismatchError: Expecting <class 'dict'>, Got <class 'str'>, for result");
  // After both refusals verify is still current and open, its slice size is still -1 and nothing
  // was counted.
  EXPECT_EQ(cur("2"), verify);
  EXPECT_FALSE(verify->isstopped());
  EXPECT_EQ(slice_of(verify).size, -1);
  EXPECT_EQ(script->summary()->get_count("passed"), 0);
}

// A section stop that comes while a clause of the section is current.
TEST_F(SectionRequests, SectionStopOverAnOpenClause) {
  auto script = open_script();
  lenient();
  start_common("start_commoncleanup");
  DocNodePtr section = cur("2");
  start_clause("c1");
  DocNodePtr clause = cur("2");
  // A lenient section stop while clause c1 is current.
  req("stop_commoncleanup", who("2", {{"result", Mapping{{"value", "passed"}}}}));
  // Lenient: the clause, then the section, both without a result.
  EXPECT_TRUE(clause->isstopped());
  EXPECT_TRUE(section->isstopped());
  // The stop's "passed" reached neither the clause nor the section.
  EXPECT_EQ(result_of(clause)->value(), Value(""));
  EXPECT_EQ(result_of(section)->value(), Value(""));
  EXPECT_EQ(cur("2"), script);

  c_->set_mode(Mapping{{"mode", "strict"}});
  start_common("start_commonsetup");
  start_clause("c1");
  // In strict mode the refusal shows the current clause as SubSection(id='c1', name='c1').
  EXPECT_EQ(error_of([&] { req("stop_stanza", who("2")); }),
            "In process 2 on testhost: INVALID_STOP_REQUEST. Received stop request for " + kStanzaClass +
                " in a SubSection(id='c1', name='c1') context.");
  EXPECT_EQ(error_of([&] { cur("2"); }), "UnknownClientError");
  // stack_size() reports 2 once the caller is terminated, below the script's depth of 3.
  EXPECT_EQ(stack_size(), 2);
}

// ---------------------------------------------------------------- clauses

TEST_F(SectionRequests, ClauseOpensOnlyInACommonSection) {
  const std::string refused = "INVALID_START_REQUEST. Cannot start " + kClauseClass + " context inside ";
  // Only client "1" is registered, with nothing current: the lenient clause start answers none,
  // warns about None and pushes nothing.
  reg("1");
  lenient();
  EXPECT_TRUE(req("start_clause", who("1", {{"name", "c9"}})).is_none());
  EXPECT_EQ(warnings().at(0), refused + "None.");
  EXPECT_EQ(stack_size(), 0);
  c_->set_mode(Mapping{{"mode", "strict"}});
  auto script = open_script();
  start_common("start_commonsetup");
  auto setup = std::dynamic_pointer_cast<Stanza>(cur("2"));
  // The extra mapping is stored on the clause unchanged.
  start_clause("c1", {{"description", "first"}, {"extra", Mapping{{"k", "v"}}}});
  auto clause = std::dynamic_pointer_cast<Clause>(cur("2"));
  ASSERT_NE(clause, nullptr);
  // Script at 3, setup at 4, clause at 5.
  EXPECT_EQ(stack_size(), 5);
  ASSERT_EQ(setup->clauses().size(), 1u);
  EXPECT_EQ(setup->clauses().back().as_element(), clause);
  EXPECT_EQ(clause->get_parent(), setup);
  EXPECT_EQ(clause->id()->name(), Value("c1"));
  EXPECT_EQ(clause->get("extra"), Value(Mapping{{"k", "v"}}));
  req("stop_clause", who("2"));
  // A stop without a result leaves the clause's result value "".
  EXPECT_EQ(result_of(clause)->value(), Value(""));

  // Misplaced: an ordinary section, a testcase, a test script, nothing.
  lenient();
  req("stop_commonsetup", who("2"));
  std::vector<std::string> expected;
  // Checks one misplaced start: it answers none, keeps the depth and warns first with the current
  // context's text form.
  auto try_clause = [&](const std::string& shown) {
    const std::int64_t size = stack_size();
    records_->records.clear();
    EXPECT_TRUE(req("start_clause", who("2", {{"name", "c9"}})).is_none());
    EXPECT_EQ(stack_size(), size);
    ASSERT_FALSE(warnings().empty());
    EXPECT_EQ(warnings()[0], refused + shown + ".");
  };
  // A test script is shown by its bare class name, unlike the other contexts.
  try_clause("TestScript");
  req("start_testcase", who("2", {{"tcid", "tc1"}, {"logfilepath", log_path_}}));
  try_clause("Testcase(id=tc1)");
  req("start_stanza", who("2", {{"sectionid", "sec1"}, {"logfilepath", log_path_}}));
  try_clause("Stanza(tag='section', name='sec1')");
  auto sec1 = std::dynamic_pointer_cast<Stanza>(cur("2"));
  // The refused clause went neither into sec1 nor into the setup, which still holds only c1.
  EXPECT_TRUE(sec1->clauses().empty());
  EXPECT_EQ(setup->clauses().size(), 1u);

  // Strict: the caller is closed down and terminated.
  c_->set_mode(Mapping{{"mode", "strict"}});
  EXPECT_EQ(error_of([&] { start_clause("c9"); }),
            "In process 2 on testhost: " + refused + "Stanza(tag='section', name='sec1').");
  EXPECT_EQ(error_of([&] { cur("2"); }), "UnknownClientError");
}

TEST_F(SectionRequests, RepeatedClauseIsUpdatedNotReopened) {
  open_script();
  start_common("start_commonsetup");
  auto setup = std::dynamic_pointer_cast<Stanza>(cur("2"));
  start_clause("c1", {{"description", "first"}});
  auto clause = std::dynamic_pointer_cast<Clause>(cur("2"));
  // 5 bytes are written while c1 is open and fixed into its slice by the stop; the 3 bytes after
  // it would show in any reopened slice.
  write_log(5);
  req("stop_clause", who("2"));
  const Slice closed = slice_of(clause);
  write_log(3);
  // Strict: fault 111, the update kept, nothing closed.
  EXPECT_EQ(error_of([&] {
              // The new log path "/elsewhere" is not applied to the existing clause.
              start_clause("c1", {{"description", "second"}, {"logfilepath", "/elsewhere"}});
            }),
            "In process 2 on testhost: DUPLICATE_ID. A Clause with ID c1 already exists in "
            "Stanza(tag='commonSetup', name='commonSetup'). Attributes of the existing one will be updated.");
  // The description update is kept even though the start raised.
  EXPECT_EQ(clause->get("description"), Value("second"));
  EXPECT_EQ(setup->clauses().size(), 1u);
  EXPECT_EQ(cur("2"), setup);
  // Depth 4 with the setup current: the clause was not pushed again.
  EXPECT_EQ(stack_size(), 4);
  // The existing clause's slice is left as it was.
  EXPECT_EQ(slice_of(clause), closed);
  lenient();
  // Lenient: the same update, answered with none instead of an error.
  EXPECT_TRUE(req("start_clause", who("2", {{"name", "c1"}, {"description", "third"}})).is_none());
  EXPECT_EQ(clause->get("description"), Value("third"));
  EXPECT_EQ(cur("2"), setup);
  EXPECT_EQ(setup->clauses().size(), 1u);

  // The same name in another common section is another clause.
  req("stop_commonsetup", who("2"));
  start_common("start_commonverify");
  start_clause("c1");
  auto other = std::dynamic_pointer_cast<Clause>(cur("2"));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, clause);
  EXPECT_EQ(other->get_parent(), cur("2")->get_parent());
}

// Without a log path of its own a clause writes into its section's log; a
// path given as "" (or none) is kept as "".
TEST_F(SectionRequests, ClauseLogPathFallsBackOnlyWhenAbsent) {
  open_script();
  const std::string other = root_ + "/other.log";
  std::ofstream(other) << std::string(4, 'z');
  start_common("start_commonsetup");
  // 10 seed bytes plus these 6 make 16, where the clause without a path begins.
  write_log(6);
  start_clause("absent");
  EXPECT_EQ(slice_of(cur("2")), (Slice{log_path_, 16, -1}));
  req("stop_clause", who("2"));
  // An empty path is kept as "", with a begin offset of 0.
  start_clause("empty", {{"logfilepath", ""}});
  EXPECT_EQ(slice_of(cur("2")), (Slice{"", 0, -1}));
  req("stop_clause", who("2"));
  // A none path also ends as an empty filepath.
  start_clause("none", {{"logfilepath", Value()}});
  EXPECT_EQ(slice_of(cur("2")).filepath, "");
  req("stop_clause", who("2"));
  // other.log was seeded with 4 bytes, so a clause logging there begins at 4.
  start_clause("given", {{"logfilepath", other}});
  EXPECT_EQ(slice_of(cur("2")), (Slice{other, 4, -1}));
}

TEST_F(SectionRequests, ClauseStops) {
  open_script();
  lenient();
  // A modify section, whose results are counted nowhere.
  start_common("start_commonmodify");
  DocNodePtr section = cur("2");
  start_clause("c1");
  DocNodePtr clause = cur("2");
  start_step("s1");
  DocNodePtr step = cur("2");
  // A step of the clause is current: the stop is misplaced and, as nothing
  // ranks below a clause, only logged.
  records_->records.clear();
  req("stop_clause", who("2", {{"result", Mapping{{"value", "passed"}}}}));
  EXPECT_EQ(cur("2"), step);
  EXPECT_FALSE(clause->isstopped());
  EXPECT_EQ(warnings().at(0),
            "INVALID_STOP_REQUEST. Received stop request for " + kClauseClass + " in a Stride context.");
  // Closing the step makes the clause current, so the next stop reaches it.
  req("stop_stride", who("2"));
  // "FAILED" is stored lowered, and a clause result leaves the suite's failed count at 0.
  req("stop_clause", who("2", {{"result", Mapping{{"value", "FAILED"}}}}));
  EXPECT_TRUE(clause->isstopped());
  EXPECT_EQ(result_of(clause)->value(), Value("failed"));
  EXPECT_EQ(c_->relvo()->testsuite()->summary()->get_count("failed"), 0);
  EXPECT_EQ(cur("2"), section);
  // Stopped twice: the section is current, and it stays open.
  records_->records.clear();
  // The clause is already closed, so this stop meets the section and is refused.
  req("stop_clause", who("2"));
  EXPECT_EQ(cur("2"), section);
  EXPECT_FALSE(section->isstopped());
  EXPECT_EQ(warnings().at(0), "INVALID_STOP_REQUEST. Received stop request for " + kClauseClass +
                                  " in a Stanza(tag='commonModify', name='commonModify') context.");
}

// ---------------------------------------------------------------- log slices

// The whole road of the common sections of one test script, with bytes
// written to the log between each start and stop: each slice begins at the
// log's size at its start and spans what was written until its stop.
TEST_F(SectionRequests, LogSlicesOfCommonClauseAndStep) {
  auto script = open_script();
  lenient();
  // Tracks the log's byte count from the 10 seed bytes; grow writes n bytes and adds them here.
  std::int64_t size = 10;
  auto grow = [&](std::int64_t n) {
    write_log(static_cast<std::size_t>(n));
    size += n;
  };

  start_common("start_commonsetup", "2", {{"description", "setup"}});
  DocNodePtr setup = cur("2");
  const std::int64_t setup_begin = size;
  grow(3);
  // A step directly under the common section is refused.
  start_step("direct");
  // The refused step left the setup current.
  EXPECT_EQ(cur("2"), setup);
  start_clause("c1");
  DocNodePtr clause = cur("2");
  const std::int64_t clause_begin = size;
  grow(5);
  start_step("s1");
  DocNodePtr s1 = cur("2");
  // Under a clause the step is accepted.
  ASSERT_TRUE(is_kind(s1, CtxKind::Stride));
  const std::int64_t s1_begin = size;
  grow(11);
  req("stop_stride", who("2", {{"result", Mapping{{"value", "passed"}}}}));
  start_step("s2");
  DocNodePtr s2 = cur("2");
  grow(13);
  req("stop_stride", who("2"));
  grow(2);
  req("stop_clause", who("2", {{"result", Mapping{{"value", "passed"}}}}));
  grow(1);
  req("stop_commonsetup", who("2", {{"result", Mapping{{"value", "passed"}}}}));

  // Setup begins at 10 and spans 3+5+11+13+2+1 = 35 bytes; the clause begins at 13 and spans 31;
  // s1 begins at 18; s2 begins at 29 because no bytes came between s1's stop and s2's start.
  EXPECT_EQ(slice_of(setup), (Slice{log_path_, setup_begin, 3 + 5 + 11 + 13 + 2 + 1}));
  EXPECT_EQ(slice_of(clause), (Slice{log_path_, clause_begin, 5 + 11 + 13 + 2}));
  EXPECT_EQ(slice_of(s1), (Slice{log_path_, s1_begin, 11}));
  EXPECT_EQ(slice_of(s2), (Slice{log_path_, s1_begin + 11, 13}));
  // The setup holds no step because the direct step was refused; both steps went to the clause.
  EXPECT_EQ(std::dynamic_pointer_cast<Stanza>(setup)->strides().size(), 0u);
  EXPECT_EQ(std::dynamic_pointer_cast<Clause>(clause)->strides().size(), 2u);

  // The log now holds 45 bytes, so verify takes 45 to 62, cleanup 62 to 79 and modify 79 to 96.
  for (const char* kind : {"verify", "cleanup", "modify"}) {
    start_common((std::string("start_common") + kind).c_str());
    DocNodePtr section = cur("2");
    const std::int64_t begin = size;
    grow(17);
    req((std::string("stop_common") + kind).c_str(), who("2"));
    EXPECT_EQ(slice_of(section), (Slice{log_path_, begin, 17})) << kind;
  }
  // Once every section is stopped, the script is current again at depth 3.
  EXPECT_EQ(cur("2"), script);
  EXPECT_EQ(stack_size(), 3);
}

}  // namespace
}  // namespace relvo

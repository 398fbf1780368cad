// The report containers as the requests and report writers use them: a
// whole tree serialises, and every field that they read is there from the
// start.
#include <gtest/gtest.h>

#include <sstream>

#include "exceptions/aux_faults.hpp"
#include "handlers.hpp"
#include "support/element_testing.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::xml_without_decl;

// Stands in for the batch run in these tests: it holds the test scripts.
class BatchRunStandIn : public DocNode {
 public:
  // Only a tag and an empty testscripts list, which the whole-tree test fills directly.
  BatchRunStandIn() {
    set_tag("batchrun");
    set_field("testscripts", List{});
  }
};

// Whether `node` has the dotted path of fields (the last may be a property):
// "a.b.c"; "attrs.k" names an entry of the attribute map.
bool has_path(DocNodePtr node, const std::string& path) {
  // Splits the path on dots; an empty path gives no names and counts as present.
  std::istringstream parts(path);
  std::string part;
  std::vector<std::string> names;
  while (std::getline(parts, part, '.')) names.push_back(part);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A field that held no element at the previous step ends the walk as missing.
    if (!node) return false;
    const std::string& name = names[i];
    // attrs looks up the next name in the attribute map and ends the walk there, so
    // initinfo.id.attrs.name checks for the name attribute of id.
    if (name == "attrs") {
      return i + 1 < names.size() && node->get_attrs() &&
             node->get_attrs()->contains(names[i + 1]);
    }
    const bool last = i + 1 == names.size();
    if (node->has_field(name)) {
      // Only the fields before the last name are followed, and each must hold an element for the
      // next name to be found.
      if (!last) node = node->field(name).element_as<DocNode>();
    } else if (!(last && node->property(name))) {
      return false;
    }
  }
  return true;
}

// Each path is a field or property read by the requests and report writers, and each is checked on
// a newly built container.
TEST_F(FixedTime, ReadFieldsExistFromTheStart) {
  auto suite = std::make_shared<TestSuite>();
  for (const char* path :
       {"starttime", "stoptime", "runtime", "archivefile", "batchrun", "clean", "reporthandler",
        "setuphandlers", "prerunhandlers", "postrunhandlers", "abort", "postEnclosures",
        "runinfo", "summary.passed", "summary.never_ran", "summary.weight",
        "summary.success_rate", "vrek.dnsname", "vrek.attributes", "vrek.post",
        "initinfo.name", "initinfo.jobid", "initinfo.submitter", "initinfo.user",
        "initinfo.testbed", "initinfo.release", "initinfo.image", "initinfo.hosts.items",
        "initinfo.zel.path", "initinfo.zel.version", "initinfo.zel.packages",
        "initinfo.params.cli", "initinfo.params.rerun", "initinfo.params.uniquetid",
        "initinfo.params.max", "initinfo.params.report.sort", "initinfo.params.report.outofrange",
        "initinfo.params.report.uniquesuites",
        "initinfo.params.report.count_common_result_summary", "initinfo.params.report.qmon"}) {
    EXPECT_TRUE(has_path(suite, path)) << "test suite: " << path;
  }
  EXPECT_EQ(suite->get_tag(), "testsuite");
  // count_common_result_summary starts as true.
  EXPECT_TRUE(suite->initinfo()->params()->report()->count_common_result_summary());

  // The script is built with single-file logging, and _logging is among its checked fields.
  auto script = std::make_shared<TestScript>("/tmp/x.log", LoggingMode::SingleFile);
  for (const char* path :
       {"starttime", "stoptime", "runtime", "result", "summary.passed", "runinfo",
        "commonSetup", "commonVerify", "commonModify", "commonCleanup", "testcases",
        "pretesthandlers", "posttesthandlers", "initinfo.script.name", "initinfo.script.path",
        "initinfo.script.version", "initinfo.taskid", "initinfo.pargs",
        "initinfo.logfile.filepath", "initinfo.lxhandlers", "_logging"}) {
    EXPECT_TRUE(has_path(script, path)) << "test script: " << path;
  }
  EXPECT_EQ(script->get_tag(), "testscript");

  // A testcase and a subtest are checked against the same list of fields.
  for (DocNodePtr test : {DocNodePtr(std::make_shared<Trial>("tc")),
                          DocNodePtr(std::make_shared<Probe>("st"))}) {
    for (const char* path :
         {"starttime", "stoptime", "runtime", "result", "runinfo", "setup", "test", "cleanup",
          "sections", "trialhandlers", "lxhandlers", "pause", "vrekextra", "name", "description",
          "path", "module", "initinfo.name", "initinfo.description", "initinfo.pargs",
          "initinfo.swversion", "initinfo.hwversion", "initinfo.fwversion", "initinfo.tstversion",
          "initinfo.xref.file", "initinfo.logfile.filepath", "initinfo.id.attrs.name",
          "initinfo.id.idtypevalue", "initinfo.id.idtypechoice", "initinfo.id.variance"}) {
      EXPECT_TRUE(has_path(test, path)) << test->text_form() << ": " << path;
    }
  }

  auto clean = std::make_shared<Clean>();
  EXPECT_EQ(clean->get_tag(), "clean");
  // type_name is a fixed class-name text, not the tag.
  EXPECT_EQ(clean->type_name(), "<class 'oxbench.relvo.clean.Clean'>");
  for (const char* path : {"starttime", "stoptime", "runtime", "initinfo.name", "runinfo"}) {
    EXPECT_TRUE(has_path(clean, path)) << "clean: " << path;
  }
  // A testcase's log-file slice is the one of its init info.
  auto tc = script->add_testcase({{"tcid", "tc"}});
  EXPECT_EQ(tc->get_logfile(), tc->initinfo()->logfile());
}

TEST_F(FixedTime, AWholeTreeSerialises) {
  auto suite = std::make_shared<TestSuite>();
  suite->initinfo()->set_args({{"name", "job1"}, {"jobid", "job1"}, {"submitter", "me"}});
  auto batch = std::make_shared<BatchRunStandIn>();
  suite->set_field("batchrun", batch);
  batch->set_parent(suite);
  suite->setuphandlers().push_back(std::make_shared<InfraHandlerSection>("setupHandler", "s"));

  auto script = std::make_shared<TestScript>("/tmp/logs/script.log");
  batch->list_field("testscripts").push_back(script);
  script->set_parent(batch);
  script->set_args({{"taskid", "T1"}});
  auto setup = script->add_stanza({{"sectionid", "commonSetup"}});
  setup->add_clause({{"name", "c1"}})->add_stride({{"id", "1"}, {"name", "s"}});

  auto tc = script->add_testcase({{"tcid", "tc1"}, {"name", "tc1"}});
  tc->set_parent(script);
  auto sub = tc->add_subtest({{"subtcid", "st1"}, {"name", "st1"}});
  sub->set_parent(tc);
  auto section = sub->add_stanza({{"sectionid", "section1"}});
  section->set_parent(sub);
  auto clause = section->add_clause({{"name", "cl"}});
  auto step = clause->add_stride({{"id", "1"}, {"name", "deep"}});
  step->add_stride({{"id", "1.1"}, {"name", "deeper"}});
  // A clean element is attached last, and its tag is among the pieces checked.
  suite->set_clean(std::make_shared<Clean>());

  const std::string xml = xml_without_decl(*suite);
  // Only the presence of each piece is checked, not its place or how often it appears.
  for (const char* piece :
       {"<testsuite>", "<batchrun>", "<testscript>", "<taskid>T1</taskid>", "<commonSetup>",
        "<testcase>", "<subtest>", "<section>", "<subSection>", "<name>deeper</name>",
        "<setupHandler>", "<clean>", "<name>job1</name>"}) {
    EXPECT_NE(xml.find(piece), std::string::npos) << piece;
  }
  // Climbing from the subtest reaches the suite through the script and the batch run.
  EXPECT_EQ(sub->get_parent()->get_parent()->get_parent()->get_parent(), suite);
}

TEST_F(FixedTime, SuiteSetterAndHandlerLookup) {
  TestSuite suite;
  suite.set_args({{"archivefile", "somedir/somefile.log"},
                  {"postEnclosures", List{"a.txt"}},
                  {"abort", Mapping{{"time", "now"}, {"type", "15"}}},
                  {"clienthost", "h"},
                  {"pid", "1"}});
  EXPECT_EQ(suite.archivefile(), Value("somedir/somefile.log"));
  // Setting abort again with only type keeps the earlier time and replaces type with 9.
  suite.set_args({{"abort", Mapping{{"type", "9"}}}});
  const std::string xml = xml_without_decl(suite);
  // The suite writes abort, then each post enclosure, then archivefile, one right after another.
  EXPECT_NE(xml.find("  <abort>\n    <time>now</time>\n    <type>9</type>\n  </abort>\n"
                     "  <postEnclosure>a.txt</postEnclosure>\n"
                     "  <archivefile>somedir/somefile.log</archivefile>\n"),
            std::string::npos)
      << xml;

  auto setup = std::make_shared<InfraHandlerSection>("setupHandler", "a");
  auto report = std::make_shared<InfraHandlerSection>("reportHandler", "r");
  suite.setuphandlers().push_back(setup);
  // The report handler is held singly through its own setter, while the setup handlers form a
  // list.
  suite.set_reporthandler(report);
  // The lookup matches both kind and name: a known name under another kind, or another name for a
  // known kind, gives null.
  EXPECT_EQ(suite.get_infrahandler("setupHandler", "a"), setup);
  EXPECT_EQ(suite.get_infrahandler("prerunHandler", "a"), nullptr);
  EXPECT_EQ(suite.get_infrahandler("reportHandler", "r"), report);
  EXPECT_EQ(suite.get_infrahandler("reportHandler", "other"), nullptr);

  TestScript script;
  auto pre = std::make_shared<InfraHandlerSection>("pretestHandler", "p");
  script.pretesthandlers().push_back(pre);
  EXPECT_EQ(script.get_infrahandler("pretestHandler", "p"), pre);
  EXPECT_EQ(script.get_infrahandler("posttestHandler", "p"), nullptr);
}

TEST_F(FixedTime, TrackingServiceSettings) {
  TestSuite suite;
  // bgPost false is written as 0, and each attribute mapping becomes an attribute element that
  // carries the name as an XML attribute.
  suite.vrek()->set_args({{"dnsname", "db1"},
                          {"bgPost", false},
                          {"post", Mapping{{"status", "aStatus"}, {"cmd", "aCmd"}}},
                          {"attributes", List{Mapping{{"name", "a"}, {"value", "1"}}}}});
  EXPECT_EQ(suite.vrek()->dnsname(), Value("db1"));
  // A refused attribute leaves every setting as it was, the other values of the call included.
  for (const Value& bad : {Value(Mapping{{"name", 1}}),
                           Value(Mapping{{"name", "custom_attr_c"}, {"value", "v"}}),
                           Value(Mapping{{"name", "custom_attr_c"}})}) {
    // The bad entries are a non-text name and two entries named custom_attr_c, one with a value
    // and one without; each is refused, and the valid first attribute and the other keys of the
    // call are not stored either, as the final text shows.
    EXPECT_THROW(suite.vrek()->set_args({{"dnsname", "db2"},
                                         {"bgPost", true},
                                         {"post", Mapping{{"status", "s2"}}},
                                         {"attributes", List{Mapping{{"name", "b"}, {"value", "2"}}, bad}}}),
                 TypeMismatchError)
        << repr(bad);
  }
  EXPECT_EQ(xml_without_decl(*suite.vrek()),
            "<vrek>\n  <dnsname>db1</dnsname>\n  <bgPost>0</bgPost>\n"
            "  <post>\n    <status>aStatus</status>\n    <cmd>aCmd</cmd>\n  </post>\n"
            "  <attribute name=\"a\">1</attribute>\n</vrek>\n");
}

TEST_F(FixedTime, TestcaseKeepsFreeTrackingValuesOutOfTheReport) {
  Trial tc("tc");
  // Before any call the value is null.
  EXPECT_EQ(tc.vrekextra(), Value());
  // The second call merges into the first: a is replaced and b is kept.
  tc.set_vrekextra({{"a", 1}, {"b", "x"}});
  tc.set_vrekextra({{"a", 2}});
  EXPECT_EQ(tc.vrekextra(), Value(Mapping{{"a", 2}, {"b", "x"}}));
  // The values never appear in the written testcase.
  EXPECT_EQ(xml_without_decl(tc).find("vrekextra"), std::string::npos);
}

}  // namespace
}  // namespace relvo

// TestScript: one test script of a batch run, with its common sections and
// testcases.
//
// XML, in the order of `children`:
//   <testscript>
//     <starttime/>
//     <initinfo> <script/> <taskid/> <pargs/> <logfile/> <lxhandler/>... </initinfo>
//     <runinfo/>
//     <pretestHandler/>...
//     <commonSetup/>... <commonVerify/>... <commonModify/>...
//     <testcase/>...
//     <commonCleanup/>...
//     <posttestHandler/>...
//     <result/> <summary/> <stoptime/> <runtime/>
//   </testscript>
#pragma once

#include <memory>
#include <string>

#include "core/pkgutils.hpp"
#include "initinfo/initinfo.hpp"
#include "results/summary.hpp"
#include "runinfo/runinfo.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/trial.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

class TestScript : public DocNode {
 public:
  // The test script's log file path becomes the path of its init info's log
  // file; the logging mode is kept in `_logging`. The start time is the
  // creation time (no start call is made for a test script).
  explicit TestScript(const std::string& logfilepath = "",
                      LoggingMode logging = LoggingMode::SingleFile);

  // Takes taskid (text) into the init info; every other name is ignored.
  void set_args(const Mapping& args) override;

  // The first testcase whose id name equals `tcid`, else null.
  TrialPtr get_testcase(const Value& tcid) const;
  // Builds a testcase from the named values (tcid mandatory) and appends it
  // when its construction succeeded.
  TrialPtr add_testcase(const Mapping& args);
  // The first subtest of that id among the testcases' subtests, in testcase
  // order, else null.
  ProbePtr get_subtest(const Value& subtcid) const;

  // The common section created for `id`, else null.
  StanzaPtr get_stanza(const Value& id) const;
  // Builds a common section for `sectionid` ("commonSetup", "commonVerify",
  // "commonCleanup" or "commonModify") from all the named values and appends
  // it to the list of that name when its set_args succeeded; returns null
  // (refuses) for any other section id.
  StanzaPtr add_stanza(const Mapping& args);

  // The first "pretestHandler" or "posttestHandler" section of `name`.
  DocNodePtr get_infrahandler(std::string_view tag, const Value& name) const;

  std::shared_ptr<ScriptInitInfo> initinfo() const { return child_as<ScriptInitInfo>("initinfo"); }
  RunInfoPtr runinfo() const { return child_as<RunInfo>("runinfo"); }
  ResultPtr result() const { return child_as<Result>("result"); }
  SummaryPtr summary() const { return child_as<Summary>("summary"); }
  const List& testcases() const { return list_field("testcases"); }
  // One of "commonSetup", "commonVerify", "commonModify", "commonCleanup".
  const List& common_sections(std::string_view tag) const { return list_field(tag); }
  List& pretesthandlers() { return list_field("pretesthandlers"); }
  List& posttesthandlers() { return list_field("posttesthandlers"); }

  const std::vector<std::string>* class_children() const override;
  std::string module_path() const override { return "oxbench.relvo.testscript"; }

 private:
  ListIndexes indexes_;
};

using TestScriptPtr = std::shared_ptr<TestScript>;

}  // namespace relvo

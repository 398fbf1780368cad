// The init information of the report's contexts and its id element.
//
// Three kinds of init info, all written as <initinfo>:
//   InitInfo        of a testcase, subtest, test group or clean section
//   ScriptInitInfo  of a test script
//   SuiteInitInfo   of the test suite, with its package list (ZelTree) and
//                   its parameters (SuiteParams, ReportOptions)
//
// Their setters take the names they know and ignore every other name
// (clienthost, pid, the rest of a request's mapping). The types of the known
// names are checked before anything is stored; a known name given as none
// changes nothing.
//
// XML forms (fresh instances):
//   <initinfo>                          InitInfo
//     <id name=""/>
//     <name/> <description/> <xref>..</xref> <logfile begin="0" size="-1"/>
//     <pargs/> <swversion/> <hwversion/> <fwversion/> <tstversion/>
//   </initinfo>
//   <initinfo>                          ScriptInitInfo
//     <script><name/><path/><version/></script>
//     <taskid/> <pargs/> <logfile begin="0" size="-1">file</logfile>
//     <lxhandler>..</lxhandler>...      declared handlers, in request order
//   </initinfo>
//   <initinfo>                          SuiteInitInfo
//     <name/> <jobid/> <submitter/> <user/> <testbed/> <release/> <image/>
//     <host>h</host>...                 one per host
//     <zel><path/><version/><package>..</package>...</zel>
//     <params><cli/><rerun>0</rerun><uniquetid>0</uniquetid><max>..</max>
//       <report><sort>0</sort><outofrange>0</outofrange>
//         <uniquesuites>0</uniquesuites>
//         <count_common_result_summary>1</count_common_result_summary>
//         <qmon/></report></params>
// The id element may also hold the tracking-service ids (<vrek>), the test
// init info the unit under test (<tgx>), the script its source-control
// location (<vcx>), once given.
//   </initinfo>
#pragma once

#include <memory>
#include <string>

#include "toplevel/docnode.hpp"

namespace relvo {

// The id element of an init info: <id name="tc1"><idtypechoice>tc</idtypechoice>
// <idtypevalue>tc1</idtypevalue></id>. The attribute `name` is the id by which
// testcases, subtests and clauses are looked up; idtypechoice ("tc", "subtc")
// and idtypevalue are set by the testcase and subtest; variance, tcr,
// testplan and md5 are written once they hold a value.
class Id : public DocNode {
 public:
  Id();

  // Takes variance, tcr, testplan and md5 (texts). The attribute `name` and
  // the two idtype fields are never changed here: they carry the identity of
  // the holder.
  void set_args(const Mapping& args) override;

  // The id name (the attribute `name`).
  Value name() const;
  // The id name of the element a field holds, read without making anything;
  // null when the field holds no element or it has no such attribute.
  static const Value* name_in(const Value* held);
  void set_name(Value v) { attrs().set("name", std::move(v)); }
  Value idtypechoice() const { return get("idtypechoice"); }
  Value idtypevalue() const { return get("idtypevalue"); }
  Value variance() const { return get("variance"); }

  std::string module_path() const override { return "oxbench.relvo.initinfo.id"; }
};

class InitInfo : public DocNode {
 public:
  InitInfo();

  // Known names: name, description, pargs, swversion, hwversion, fwversion,
  // tstversion, interface, platform (texts); xref, logfile, id (mappings,
  // handed on to those elements); variance (text, kept by the id element);
  // path (text, kept as the cross-reference's file when that has none).
  void set_args(const Mapping& args) override;

  std::shared_ptr<Id> id() const { return child_as<Id>("id"); }
  DocNodePtr xref() const { return child_as<DocNode>("xref"); }
  DocNodePtr logfile() const { return child_as<DocNode>("logfile"); }
  Value name() const { return get("name"); }
  Value description() const { return get("description"); }
  // The cross-reference's file.
  Value path() const;

  std::string module_path() const override { return "oxbench.relvo.initinfo"; }
};

using InitInfoPtr = std::shared_ptr<InitInfo>;

// The script of a test script: <script><name/><path/><version/></script>.
class ScriptInfo : public DocNode {
 public:
  ScriptInfo();
  // Takes name, path and version (texts).
  void set_args(const Mapping& args) override;
  std::string module_path() const override { return "oxbench.relvo.testscriptinitinfo.script"; }
};

class ScriptInitInfo : public DocNode {
 public:
  ScriptInitInfo();

  // Known names: script (a mapping of name, path and version, or a text
  // taken as the script's name), taskid and pargs (texts), logfile (a
  // mapping handed on to the log file).
  void set_args(const Mapping& args) override;

  std::shared_ptr<ScriptInfo> script() const { return child_as<ScriptInfo>("script"); }
  DocNodePtr logfile() const { return child_as<DocNode>("logfile"); }
  Value taskid() const { return get("taskid"); }
  // The declared handlers (HookSpec elements), in the order declared.
  List& lxhandlers() { return list_field("lxhandlers"); }
  const List& lxhandlers() const { return list_field("lxhandlers"); }
  void add_lxhandler(const DocNodePtr& declaration) { lxhandlers().push_back(declaration); }

  std::string module_path() const override { return "oxbench.relvo.testscriptinitinfo"; }
};

// The report options of a test suite: <report>.
class ReportOptions : public DocNode {
 public:
  ReportOptions();
  // Known names: sort, outofrange, uniquesuites, count_common_result_summary
  // (booleans); qmon (a mapping handed on to the report-options element).
  void set_args(const Mapping& args) override;
  // The report-options element (QMON).
  DocNodePtr qmon() const { return child_as<DocNode>("qmon"); }
  // Whether results of common setup, verify and cleanup count in the summaries.
  bool count_common_result_summary() const { return get("count_common_result_summary").truthy(); }
  std::string module_path() const override { return "oxbench.relvo.tsinitinfo.params.report"; }
};

// The parameters of a test suite: <params>.
class SuiteParams : public DocNode {
 public:
  SuiteParams();
  // Known names: cli (text); rerun, uniquetid (booleans); errors, jobs
  // (integers or texts, kept by the limits element); max (a mapping of errors
  // and jobs); report (a mapping handed on to the report options); qmon (a
  // mapping handed on to the report options' qmon).
  void set_args(const Mapping& args) override;
  std::shared_ptr<ReportOptions> report() const { return child_as<ReportOptions>("report"); }
  // The limits element (Ceiling).
  DocNodePtr max() const { return child_as<DocNode>("max"); }
  std::string module_path() const override { return "oxbench.relvo.tsinitinfo.params"; }
};

// The package list of a test suite: <zel>.
class ZelTree : public DocNode {
 public:
  ZelTree();
  // Known names: path, version (texts); package (a mapping of name and
  // version: one package); packages (a list of (name, version) pairs).
  void set_args(const Mapping& args) override;
  // Appends one package per (name, version) pair, in order. Every pair is
  // checked before the first is added.
  void add_packages(const List& packages);
  const List& packages() const { return list_field("packages"); }
  std::string module_path() const override { return "oxbench.relvo.tsinitinfo.zeltree"; }
};

class SuiteInitInfo : public DocNode {
 public:
  SuiteInitInfo();

  // Known names: name, jobid, submitter, user, testbed, release, image
  // (texts); host (text: one more host); hosts (list of texts: more hosts);
  // zel and params (mappings handed on to those containers).
  void set_args(const Mapping& args) override;

  Value name() const { return get("name"); }
  // The host list (a PlainSeq writing one <host> per host).
  DocNodePtr hosts() const { return child_as<DocNode>("hosts"); }
  std::size_t host_count() const;
  std::shared_ptr<ZelTree> zel() const { return child_as<ZelTree>("zel"); }
  std::shared_ptr<SuiteParams> params() const { return child_as<SuiteParams>("params"); }

  std::string module_path() const override { return "oxbench.relvo.tsinitinfo"; }
};

}  // namespace relvo

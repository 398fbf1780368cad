// TestSuite: the test suite of the report, held by the document root; and
// VrekSettings, its tracking-service settings.
//
// XML, in the order of `children`:
//   <testsuite>
//     <starttime/>
//     <initinfo/>                 its SuiteInitInfo (params, zel, hosts)
//     <runinfo/>
//     <setupHandler/>... <prerunHandler/>...
//     <batchrun/>
//     <postrunHandler/>... <reportHandler/>
//     <clean/>
//     <abort/>                    the suite's abort, once reported
//     <postEnclosure/>...         files to attach to the mail report
//     <archivefile/>
//     <vrek> <dnsname/> <bgPost>0</bgPost> <post/> <attribute name="n">v</attribute>... </vrek>
//                                 (the upload record once reported)
//     <summary/> <stoptime/> <runtime/>
//   </testsuite>
#pragma once

#include <memory>
#include <string>

#include "initinfo/initinfo.hpp"
#include "results/summary.hpp"
#include "runinfo/runinfo.hpp"
#include "testsuite/batchrun.hpp"
#include "toplevel/docnode.hpp"
#include "toplevel/id_index.hpp"

namespace relvo {

// The tracking-service settings of a test suite.
class VrekSettings : public DocNode {
 public:
  VrekSettings();
  // Known names: dnsname (text), post (mapping of status, cmd and error for
  // the upload record), bgPost (boolean), attributes (list of mappings of
  // name and value: each one more attribute, in the order given; the name
  // kArchiveRecordName is refused, the export writes it itself). Types and
  // names are checked before anything is stored; every other name is ignored.
  void set_args(const Mapping& args) override;
  Value dnsname() const { return get("dnsname"); }
  // The global attributes (VrekAttribute elements), in the order given.
  const List& attributes() const { return list_field("attributes"); }
  std::string module_path() const override { return "oxbench.relvo.vrek"; }
};

class TestSuite : public DocNode {
 public:
  TestSuite();

  // Known names: archivefile (text), postEnclosures (list of texts: files to
  // attach), abort (mapping of time and type: the suite's abort). Types are
  // checked before anything is stored; clienthost, pid and every other name
  // are ignored.
  void set_args(const Mapping& args) override;

  // The handler section of `name` for one of the suite's tags
  // ("setupHandler", "prerunHandler", "postrunHandler", "reportHandler").
  DocNodePtr get_infrahandler(std::string_view tag, const Value& name) const;

  std::shared_ptr<SuiteInitInfo> initinfo() const { return child_as<SuiteInitInfo>("initinfo"); }
  RunInfoPtr runinfo() const { return child_as<RunInfo>("runinfo"); }
  SummaryPtr summary() const { return child_as<Summary>("summary"); }
  std::shared_ptr<VrekSettings> vrek() const { return child_as<VrekSettings>("vrek"); }
  // The batch run, present from construction.
  std::shared_ptr<BatchRun> batchrun() const { return child_as<BatchRun>("batchrun"); }
  // The clean section; null until one was started.
  DocNodePtr clean() const { return child_as<DocNode>("clean"); }
  void set_clean(const DocNodePtr& c) { set_field("clean", c); }
  DocNodePtr reporthandler() const { return child_as<DocNode>("reporthandler"); }
  void set_reporthandler(const DocNodePtr& h) { set_field("reporthandler", h); }
  List& setuphandlers() { return list_field("setuphandlers"); }
  List& prerunhandlers() { return list_field("prerunhandlers"); }
  List& postrunhandlers() { return list_field("postrunhandlers"); }
  Value archivefile() const { return get("archivefile"); }
  void set_archivefile(Value v) { set_field("archivefile", std::move(v)); }

  const std::vector<std::string>* class_children() const override;
  std::string module_path() const override { return "oxbench.relvo.testsuite"; }

 private:
  ListIndexes indexes_;
};

using TestSuitePtr = std::shared_ptr<TestSuite>;

}  // namespace relvo

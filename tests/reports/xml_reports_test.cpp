// The details and summary reports: their exact text for a fixed job, the
// streamed text against the element tree's own, well-formedness whatever the
// elements hold, and how the files are replaced.
#include <gtest/gtest.h>

#include <functional>

#include "core/staged_file.hpp"
#include "core/xml_printer.hpp"
#include "handlers.hpp"
#include "infra.hpp"
#include "initinfo/id/vrekref.hpp"
#include "initinfo/tgx.hpp"
#include "reports/report_job.hpp"
#include "reports/report_testing.hpp"
#include "reports/xml_reports.hpp"
#include "results/aggregate.hpp"
#include "results/tallysheet.hpp"
#include "runinfo/abort.hpp"
#include "runinfo/customtag.hpp"
#include "support/element_testing.hpp"
#include "testscript/cohort.hpp"
#include "testscript/haltnote.hpp"
#include "testscriptinitinfo/hookspec.hpp"
#include "testscriptinitinfo/script/vcx.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/postenclosure.hpp"
#include "testsuite/stopmark.hpp"
#include "toplevel/plainseq.hpp"
#include "tsinitinfo/params/ceiling.hpp"
#include "tsinitinfo/params/report/qmon.hpp"
#include "tsinitinfo/zeltree/zelbundle.hpp"
#include "vrek/vrekmarks.hpp"
#include "vrek/vrekupload.hpp"
#include "yxo/wyxo/dzx.hpp"
#include "yxo/yxoboot.hpp"
#include "yxo/yxorun.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::TempDir;

// Streams one element through ReportText at indent level 0 and returns the collected text; this
// one-pass output is what gets compared with the printed element tree.
std::string streamed(const DocNode& e) {
  ReportText out;
  out.element(e, 0);
  return out.take();
}

// Texts that the printer must keep well-formed.
const std::string kNasty = std::string("q\"a&b<c>d'e\r\nf\rg\x1b h\x01") + std::string(1, '\0') +
                           "nul \xff\xfe bad \xef\xbf\xbe emoji \xF0\x9F\x98\x80 tab\tend";

// A named element factory; the name labels the parameterized case and build is called inside each
// test, so no element is shared between cases.
struct Sample {
  const char* name;
  std::function<DocNodePtr()> build;
};

// Captures the constructor arguments by value and returns a factory that builds a new shared T
// from them on every call.
template <class T, class... A>
std::function<DocNodePtr()> fresh(A... a) {
  return [=] { return std::make_shared<T>(a...); };
}

// One element of every class, fresh or filled with hostile texts.
const Sample kSamples[] = {
    {"StopMark", fresh<StopMark>()},
    {"PostEnclosure", [] {
       auto e = std::make_shared<PostEnclosure>();
       e->set_field("location", kNasty);
       return DocNodePtr(e);
     }},
    {"Clean", fresh<Clean>()},
    {"VrekSettings", [] {
       auto e = std::make_shared<VrekSettings>();
       // The hostile text is placed in nested list and mapping values as well as top-level ones,
       // so escaping is exercised at more than one depth.
       e->set_args({{"dnsname", kNasty},
                    {"attributes", List{Mapping{{"name", kNasty}, {"value", kNasty}}}},
                    {"post", Mapping{{"status", "ok"}, {"cmd", kNasty}}}});
       return DocNodePtr(e);
     }},
    {"TestSuite", fresh<TestSuite>()},
    {"BatchRun", fresh<BatchRun>()},
    {"Abort", fresh<Abort>()},
    {"CustomTag", fresh<CustomTag>(Mapping{{"name", kNasty}, {"value", kNasty}})},
    {"RunInfo", [] {
       auto e = std::make_shared<RunInfo>();
       e->set_args({{"diag", kNasty}, {"customTag", Mapping{{"name", "n"}, {"value", kNasty}}}});
       return DocNodePtr(e);
     }},
    {"HaltNote", fresh<HaltNote>(std::string("/tmp/abort"))},
    {"CohortId", fresh<CohortId>()},
    {"Cohort", fresh<Cohort>()},
    {"QMON", fresh<QMON>()},
    {"Ceiling", fresh<Ceiling>()},
    {"ZELBundle", fresh<ZELBundle>(Mapping{{"name", kNasty}, {"version", "1"}})},
    {"DZX", fresh<DZX>()},
    {"YXORun", fresh<YXORun>()},
    {"YXOBoot", fresh<YXOBoot>()},
    {"PlainSeq", [] {
       auto e = std::make_shared<PlainSeq>("host");
       // Strings, an integer and a null value are mixed, so the streamed text must render each
       // kind exactly as the tree printer does.
       e->extend({kNasty, 7, Value(), "h2"});
       return DocNodePtr(e);
     }},
    {"LogFile", fresh<LogFile>(Mapping{{"filepath", "/logs/" + kNasty}, {"begin", "55"}})},
    {"XRef", fresh<XRef>(Mapping{{"file", kNasty}, {"line", 3}})},
    {"Pause", fresh<Pause>(Mapping{{"condition", kNasty}})},
    {"Checkpoint", fresh<Checkpoint>(Mapping{{"name", kNasty}, {"result", "Pass"}})},
    {"ErrorType", fresh<ErrorType>()},
    {"Image", fresh<Image>(Mapping{{"name", kNasty}})},
    {"TallySheet", fresh<TallySheet>()},
    {"Summary", fresh<Summary>()},
    {"Aggregate", fresh<Aggregate>()},
    {"HookSpec", fresh<HookSpec>()},
    {"VCX", fresh<VCX>()},
    {"TGX", fresh<TGX>(Value(kNasty))},
    {"VrekRef", fresh<VrekRef>()},
    {"Id", fresh<Id>()},
    {"InitInfo", fresh<InitInfo>()},
    {"ScriptInfo", fresh<ScriptInfo>()},
    {"ScriptInitInfo", fresh<ScriptInitInfo>()},
    {"ReportOptions", fresh<ReportOptions>()},
    {"SuiteParams", fresh<SuiteParams>()},
    {"ZelTree", [] {
       auto e = std::make_shared<ZelTree>();
       e->add_packages({List{"p1", "1.0"}, List{kNasty, "2"}});
       return DocNodePtr(e);
     }},
    {"SuiteInitInfo", [] {
       auto e = std::make_shared<SuiteInitInfo>();
       e->set_args({{"name", kNasty}, {"hosts", List{"a", kNasty}}});
       return DocNodePtr(e);
     }},
    {"LXHandler", fresh<LXHandler>(Value("lxhandler"))},
    {"InfraHandlerInitInfo", fresh<InfraHandlerInitInfo>(Value("initinfo"))},
    {"InfraHandlerSection", fresh<InfraHandlerSection>(Value("pretestHandler"), Value(kNasty))},
    {"VrekAttribute", fresh<VrekAttribute>(Mapping{{"name", kNasty}, {"value", kNasty}})},
    {"VrekUpload", fresh<VrekUpload>(Mapping{{"cmd", kNasty}})},
    {"Result", [] {
       auto e = std::make_shared<Result>();
       e->set_args({{"value", kNasty}, {"mode", kNasty}});
       return DocNodePtr(e);
     }},
    {"Stride", [] {
       auto e = std::make_shared<Stride>();
       e->set_args({{"id", "1"}, {"name", kNasty}, {"extra", Mapping{{"k", kNasty}}}});
       // add_stride returns the new child, so this chain builds three levels of nested strides,
       // the innermost with a hostile name.
       auto inner = e->add_stride({{"id", "1.1"}, {"name", "inner"}});
       inner->add_stride({{"id", "1.1.1"}, {"name", kNasty}});
       return DocNodePtr(e);
     }},
    {"Clause", fresh<Clause>()},
    {"Stanza", [] {
       auto e = std::make_shared<Stanza>("commonSetup");
       e->set_args({{"description", kNasty}, {"checkpoint", Mapping{{"name", kNasty}, {"result", "x"}}}});
       // add_clause returns the new clause, and a stride is then added under it.
       e->add_clause({{"name", kNasty}})->add_stride({{"id", "c"}, {"name", "n"}});
       return DocNodePtr(e);
     }},
    {"Trial", [] {
       auto e = std::make_shared<Trial>(Value(kNasty), Mapping{{"name", kNasty}, {"description", kNasty}});
       e->add_stanza({{"sectionid", "setup"}});
       e->add_stanza({{"sectionid", kNasty}});
       // Stanzas sit both directly in the trial and under a subtest, so both nesting paths are
       // streamed.
       e->add_subtest({{"subtcid", "s1"}})->add_stanza({{"sectionid", "x"}});
       return DocNodePtr(e);
     }},
    {"Probe", fresh<Probe>(Value(42))},
    {"TestScript", [] {
       auto e = std::make_shared<TestScript>("/logs/" + kNasty);
       e->add_testcase({{"tcid", "tc1"}});
       e->add_stanza({{"sectionid", "commonCleanup"}});
       return DocNodePtr(e);
     }},
};

// Lets googletest print a failing parameter by its name rather than as raw struct bytes.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

// Derives from FixedTime, the same base whose clock_ the other fixtures use, so both texts are
// produced under identical conditions.
class StreamedText : public FixedTime, public ::testing::WithParamInterface<Sample> {};

// The report text is written straight from the elements; it must be exactly
// what printing the element tree gives, for every class.
TEST_P(StreamedText, AsPrinted) {
  // The element is built here, once per case; the printed form is taken without the XML
  // declaration, which streaming a single element does not write.
  DocNodePtr e = GetParam().build();
  EXPECT_EQ(streamed(*e), testutil::xml_without_decl(*e));
}

// Each sample's name becomes the test name, so names must stay unique and use only characters
// googletest accepts in test names.
INSTANTIATE_TEST_SUITE_P(Each, StreamedText, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::string(info.param.name); });

#include "reports/golden_reports.inc"

class XmlReports : public FixedTime {
 protected:
  TempDir dir_;
};

TEST_F(XmlReports, GoldenTextsOfASmallJob) {
  // build_small_job returns the root, the suite and the script of a small run whose logs directory
  // is dir_; the golden texts come from the included golden_reports.inc.
  auto job = testutil::build_small_job(*clock_, dir_.path());
  const std::string details = resultsdetails_text(*job.root);
  // On a mismatch the written text is printed inside a raw string literal, in the same form as the
  // golden constants.
  EXPECT_EQ(details, kGoldenDetails) << "written:\nR\"(" << details << ")\"";
  const std::string summary = resultssummary_text(*job.suite);
  EXPECT_EQ(summary, kGoldenSummary) << "written:\nR\"(" << summary << ")\"";
  // The one-pass text is the printed element tree of the document root.
  EXPECT_EQ(details, print_xml(*job.root->generate_dom()));
}

TEST_F(XmlReports, FilesHoldTheTextsAndAreWellFormed) {
  auto job = testutil::build_small_job(*clock_, dir_.path());
  // Writes ResultsDetails.xml and ResultsSummary.xml into the directory, and xmllint must exit
  // with status 0 on each.
  write_xml_reports(*job.root, dir_.path());
  EXPECT_EQ(testutil::read_file(dir_.file("ResultsDetails.xml")), kGoldenDetails);
  EXPECT_EQ(testutil::read_file(dir_.file("ResultsSummary.xml")), kGoldenSummary);
  for (const char* name : {"ResultsDetails.xml", "ResultsSummary.xml"}) {
    auto lint = testutil::xmllint(dir_.file(name));
    EXPECT_EQ(lint.status, 0) << name << ": " << lint.output;
  }
  // Written again from a changed tree: nothing of the old text survives, and
  // no temporary file is left behind.
  job.suite->initinfo()->set_args({{"name", "n2"}});
  // The trailing "/" checks that a directory path ending in a separator works too. The entries
  // list shows only the two reports and the job's script.log remain.
  write_xml_reports(*job.root, dir_.path() + "/");
  EXPECT_EQ(testutil::read_file(dir_.file("ResultsSummary.xml")), resultssummary_text(*job.suite));
  EXPECT_EQ(testutil::read_file(dir_.file("ResultsDetails.xml")), resultsdetails_text(*job.root));
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"ResultsDetails.xml", "ResultsSummary.xml", "script.log"}));
}

TEST_F(XmlReports, SummaryOfASuiteNeverStarted) {
  // A default Relvo gives a suite that never ran. Every count is 0 and every text element is
  // empty, the start and stop times are equal, and both attributes are still written with empty
  // values.
  Relvo root;
  EXPECT_EQ(resultssummary_text(*root.testsuite()), R"(<?xml version="1.0" ?>
<jobSummary archiveFilename="" zelTreePath="">
  <jobName/>
  <image/>
  <passed>0</passed>
  <passx>0</passx>
  <failed>0</failed>
  <errored>0</errored>
  <aborted>0</aborted>
  <blocked>0</blocked>
  <skipped>0</skipped>
  <unknown>0</unknown>
  <never_ran>0</never_ran>
  <starttime>2026-12-14T12:00:00</starttime>
  <stoptime>2026-12-14T12:00:00</stoptime>
  <runtime/>
  <testbed/>
  <release/>
  <submitter/>
  <user/>
  <debugProfile>0</debugProfile>
  <host/>
</jobSummary>
)");
}

// Texts a client sent, holding characters XML does not allow, bytes that are
// not UTF-8 and characters beyond the Basic Multilingual Plane, still give
// two well-formed reports; the emoji is kept as it is.
TEST_F(XmlReports, HostileTextsGiveWellFormedReports) {
  auto job = testutil::build_small_job(*clock_, dir_.path());
  // The hostile text goes into suite fields, the archive file, a new testcase and its stanza, so
  // both reports carry it in attributes and in element text.
  job.suite->initinfo()->set_args({{"name", kNasty}, {"testbed", kNasty}, {"hosts", List{kNasty}}});
  job.suite->set_archivefile(kNasty);
  auto tc = job.script->add_testcase({{"tcid", kNasty}, {"name", kNasty}, {"description", kNasty}});
  tc->add_stanza({{"sectionid", kNasty}, {"description", kNasty}});
  write_xml_reports(*job.root, dir_.path());
  for (const char* name : {"ResultsDetails.xml", "ResultsSummary.xml"}) {
    auto lint = testutil::xmllint(dir_.file(name));
    EXPECT_EQ(lint.status, 0) << name << ": " << lint.output;
    const std::string text = testutil::read_file(dir_.file(name));
    EXPECT_NE(text.find("emoji \xF0\x9F\x98\x80 tab"), std::string::npos) << name;
    // The forbidden characters and the bytes that are not UTF-8 must appear as exactly this run of
    // text rather than as raw bytes.
    EXPECT_NE(text.find("#x1B h#x01#x00nul #xFF#xFE bad #xFFFE"), std::string::npos) << name;
  }
}

// SetUp builds the job and then places old report files, so each failing write can be checked to
// leave both untouched and add no file.
class XmlReportFailures : public XmlReports {
 protected:
  void SetUp() override {
    job_ = testutil::build_small_job(*clock_, dir_.path());
    testutil::write_file(dir_.file("ResultsDetails.xml"), "old details");
    testutil::write_file(dir_.file("ResultsSummary.xml"), "old summary");
  }
  void expect_old_files_only() {
    EXPECT_EQ(testutil::read_file(dir_.file("ResultsDetails.xml")), "old details");
    EXPECT_EQ(testutil::read_file(dir_.file("ResultsSummary.xml")), "old summary");
    // Listing the directory shows that no temporary or partial report was left behind.
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"ResultsDetails.xml", "ResultsSummary.xml", "script.log"}));
  }
  testutil::SmallJob job_;
};

TEST_F(XmlReportFailures, BadDetailsLeaveBothFiles) {
  // Naming a field that does not exist makes the details text fail with FieldError. The summary
  // file must stay old too, so neither file may be replaced before both texts have been built.
  job_.script->initinfo()->set_children({"script", "no_such_field"});
  EXPECT_THROW(write_xml_reports(*job_.root, dir_.path()), FieldError);
  expect_old_files_only();
}

TEST_F(XmlReportFailures, BadSummaryLeavesBothFiles) {
  // A null summary field makes the write fail with some std::runtime_error, and again neither old
  // file is replaced.
  job_.suite->set_field("summary", Value());
  EXPECT_THROW(write_xml_reports(*job_.root, dir_.path()), std::runtime_error);
  expect_old_files_only();
}

TEST_F(XmlReportFailures, MissingLogsDirectoryWritesNothing) {
  // A logs directory that does not exist raises std::system_error, and the old files beside it are
  // left as they were.
  EXPECT_THROW(write_xml_reports(*job_.root, dir_.file("missing")), std::system_error);
  expect_old_files_only();
}

}  // namespace
}  // namespace relvo

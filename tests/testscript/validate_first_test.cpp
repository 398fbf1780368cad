// Every setter checks all its values before it stores anything: a call with
// one bad value raises and leaves the element exactly as it was.
#include <gtest/gtest.h>

#include <functional>

#include "exceptions/aux_faults.hpp"
#include "initinfo/initinfo.hpp"
#include "results/summary.hpp"
#include "runinfo/runinfo.hpp"
#include "support/element_testing.hpp"
#include "testscript/clause.hpp"
#include "toplevel/named_args.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {
namespace {

// Names the exception a bad call must raise; the test switches on it because EXPECT_THROW needs
// the exception type written out.
enum class Raised { Missing, Mismatch, NotNamedArgs };

// One bad call: what labels the test, build makes a fresh element, args is passed to a single
// set_args call, and raised is the exception expected.
struct BadCall {
  const char* what;
  std::function<DocNodePtr()> build;
  Mapping args;
  Raised raised;
};

// Returns a maker that builds a new T from the copied arguments each time it is called.
template <class T, class... A>
std::function<DocNodePtr()> make(A... a) {
  return [=] { return std::make_shared<T>(a...); };
}

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.what; }

class BadArgs : public testutil::FixedTime, public ::testing::WithParamInterface<BadCall> {};

// The XML is taken before the call and compared after it, so any value stored before the bad one
// was found would show as a difference.
TEST_P(BadArgs, ChangeNothing) {
  const BadCall& c = GetParam();
  // build makes a new element for each case, so no state carries over between cases.
  DocNodePtr e = c.build();
  const std::string before = testutil::xml_without_decl(*e);
  switch (c.raised) {
    case Raised::Missing:
      EXPECT_THROW(e->set_args(c.args), MissingArgError);
      break;
    case Raised::Mismatch:
      EXPECT_THROW(e->set_args(c.args), TypeMismatchError);
      break;
    case Raised::NotNamedArgs:
      EXPECT_THROW(e->set_args(c.args), NamedArgsError);
      break;
  }
  // Most cases pair the bad value with a valid key in the same call, so equal text means that none
  // of the call's values was stored.
  EXPECT_EQ(testutil::xml_without_decl(*e), before);
}

// A wrong type for a whole value raises TypeMismatchError, a wrong entry inside a list (hosts,
// packages, attributes) raises NamedArgsError, and a result mode given without a value is a
// missing argument.
const BadCall kBadCalls[] = {
    {"ResultModeWithoutValue", make<Result>(), {{"mode", "override"}}, Raised::Missing},
    {"ResultValueNotText", make<Result>(), {{"mode", "override"}, {"value", 1}}, Raised::Mismatch},
    {"StrideContinueAsText", make<Stride>(),
     {{"id", "new"}, {"name", "n"}, {"continue_", "true"}}, Raised::Mismatch},
    {"StrideIndexAsNumber", make<Stride>(), {{"id", "new"}, {"index", 2}}, Raised::Mismatch},
    {"StrideDescriptionAsNumber", make<Stride>(),
     {{"extra", Mapping{{"a", 1}}}, {"description", 5}}, Raised::Mismatch},
    {"ClauseUnpauseAsMapping", make<Clause>(),
     {{"name", "n"}, {"comment", "c"}, {"unpause", Mapping{}}}, Raised::Mismatch},
    {"ClauseNameAsNumber", make<Clause>(),
     {{"logfile", Mapping{{"begin", 3}}}, {"name", 3}}, Raised::Mismatch},
    {"StanzaDescriptionAsNumber", make<Stanza>(), {{"name", "N"}, {"description", 5}},
     Raised::Mismatch},
    {"StanzaXrefAsText", make<Stanza>(),
     {{"checkpoint", Mapping{{"name", "c"}}}, {"xref", "f.py"}}, Raised::Mismatch},
    {"TestcaseDescriptionAsNumber", [] { return std::make_shared<Trial>("tc"); },
     {{"name", "N"}, {"description", 3}}, Raised::Mismatch},
    {"TestScriptTaskidAsNumber", make<TestScript>(), {{"taskid", 3}}, Raised::Mismatch},
    {"RunInfoDiagAsNumber", make<RunInfo>(), {{"comment", "c"}, {"diag", 3}}, Raised::Mismatch},
    {"InitInfoPargsAsNumber", make<InitInfo>(), {{"name", "n"}, {"pargs", 3}}, Raised::Mismatch},
    {"IdTcrAsNumber", make<Id>(), {{"md5", "m"}, {"tcr", 4}}, Raised::Mismatch},
    {"ScriptInitInfoScriptAsNumber", make<ScriptInitInfo>(), {{"taskid", "t"}, {"script", 3}},
     Raised::Mismatch},
    {"SuiteInitInfoHostsAsText", make<SuiteInitInfo>(), {{"name", "n"}, {"hosts", "h"}},
     Raised::Mismatch},
    {"SuiteInitInfoHostNotText", make<SuiteInitInfo>(), {{"name", "n"}, {"hosts", List{1}}},
     Raised::NotNamedArgs},
    {"ZelPackageNotAPair", make<ZelTree>(), {{"path", "p"}, {"packages", List{List{"a"}}}},
     Raised::NotNamedArgs},
    {"ReportOptionAsText", make<ReportOptions>(), {{"sort", true}, {"outofrange", "yes"}},
     Raised::Mismatch},
    {"SummaryCounterAsText", make<Summary>(), {{"passed", 1}, {"failed", "2"}}, Raised::Mismatch},
    {"SuiteEnclosuresAsText", make<TestSuite>(), {{"archivefile", "a"}, {"postEnclosures", "x"}},
     Raised::Mismatch},
    {"VrekAttributeNotAMapping", make<VrekSettings>(), {{"dnsname", "d"}, {"attributes", List{1}}},
     Raised::NotNamedArgs},
};

// Each what string becomes the test name, so these strings must stay unique and valid as gtest
// names.
INSTANTIATE_TEST_SUITE_P(All, BadArgs, ::testing::ValuesIn(kBadCalls),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace relvo

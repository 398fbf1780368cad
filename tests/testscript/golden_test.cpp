// Golden XML of the test-script elements and the report containers, with
// every clock reading fixed, and the child orders that are easy to get wrong.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "handlers.hpp"
#include "infra.hpp"
#include "initinfo/initinfo.hpp"
#include "results/summary.hpp"
#include "runinfo/runinfo.hpp"
#include "support/element_testing.hpp"
#include "testscript/clause.hpp"
#include "testscript/cohort.hpp"
#include "testscript/haltnote.hpp"
#include "testscript/probe.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::xml_without_decl;

// A step with two nested steps, the first with a child of its own, and extra.
DocNodePtr filled_step(FixedClock& clock) {
  auto step = std::make_shared<Stride>();
  step->set_args({{"id", "s1"},
                  {"name", "connect"},
                  {"index", "1"},
                  {"continue_", true},
                  {"extra", Mapping{{"retries", 2}}},
                  {"description", "open the link"}});
  // The nested steps are added after extra has been set, yet StepWritesExtraBeforeItsNestedSteps
  // expects extra before both step children, so the written order does not follow the call order.
  auto a = step->add_stride({{"id", "s1.1"}, {"name", "dial"}});
  a->add_stride({{"id", "s1.1.1"}, {"name", "tone"}});
  // Readings taken from the fixed clock after this line are three seconds later than those taken
  // before it.
  clock.advance(std::chrono::seconds(3));
  auto b = step->add_stride({{"id", "s1.2"}, {"name", "login"}});
  // Only the second nested step gets a result, through its own setter; the first one and its child
  // get no result and are never stopped.
  b->set_args({{"result", Mapping{{"value", "passed"}}}});
  b->stop();
  step->stop();
  return step;
}

// A clause of a common setup section, with a step, run-info entries and extra.
DocNodePtr filled_clause(FixedClock& clock) {
  // The clause is built inside a commonSetup section and the section is returned, so
  // ClauseWritesItsStepsBeforeExtra reaches the clause again through clauses()[0].
  auto setup = std::make_shared<Stanza>("commonSetup");
  // comment, pid and clienthost are not among the clause's direct child tags in
  // ClauseWritesItsStepsBeforeExtra, while the xref and id mappings each become a child element.
  auto clause = setup->add_clause({{"name", "configure"},
                                   {"description", "push the configuration"},
                                   {"xref", Mapping{{"file", "/s/common.py"}, {"line", 12}}},
                                   {"id", Mapping{{"md5", "ab12"}}},
                                   {"comment", "two routers"},
                                   {"extra", Mapping{{"module", "lib.common"}}},
                                   {"pid", "42"},
                                   {"clienthost", "h"}});
  clause->add_stride({{"id", "c1"}, {"name", "apply"}});
  // The result is set after the step was added, yet its expected written place is before the step
  // child.
  clause->set_args({{"result", Mapping{{"value", "passed"}, {"mode", "auto"}}}});
  clock.advance(std::chrono::seconds(2));
  clause->stop();
  return setup;
}

// A testcase section with two checkpoints and a step.
DocNodePtr filled_section(FixedClock& clock) {
  auto section = std::make_shared<Stanza>("aTestcaseSection");
  section->set_args({{"xref", Mapping{{"file", "/s/tc.py"}, {"line", 30}}},
                     {"description", "the main check"}});
  section->set_args({{"checkpoint", Mapping{{"name", "first"}, {"result", "Pass"}}}});
  section->set_args({{"checkpoint", Mapping{{"name", "second"}, {"result", "Fail"}}}});
  section->add_stride({{"id", "1"}, {"name", "ping"}});
  section->set_args({{"result", Mapping{{"value", "failed"}}}});
  clock.advance(std::chrono::seconds(1));
  section->stop();
  return section;
}

// A testcase with handler sections of all three kinds, sections and a subtest.
DocNodePtr filled_testcase(FixedClock& clock) {
  auto tc = std::make_shared<Trial>(
      "tc1", Mapping{{"name", "Login"}, {"xref", Mapping{{"file", "/s/tc.py"}, {"line", 7}}}});
  tc->pretestcasehandlers().push_back(
      std::make_shared<InfraHandlerSection>("pretestcaseHandler", "prep"));
  tc->add_stanza({{"sectionid", "setup"}});
  tc->add_stanza({{"sectionid", "aTestcaseSection"}});
  // The subtest is added between the setup and cleanup stanzas, and PreTestcaseHandlersComeFirst
  // expects it after the section child and before cleanup.
  auto sub = tc->add_subtest({{"subtcid", "s1"}, {"name", "s1"}});
  sub->result()->set_args({{"value", "passed"}});
  tc->add_stanza({{"sectionid", "cleanup"}});
  tc->result()->set_args({{"value", "passed"}, {"mode", "override"}});
  // The trial handler is pushed after the result is set, and it is expected right after result and
  // before stoptime.
  tc->trialhandlers().push_back(std::make_shared<InfraHandlerSection>("trialHandler", "judge"));
  // The handler lists fix the written places: the pre-testcase handler comes before starttime and
  // the post-testcase handler comes after runtime, whatever order they were pushed in.
  tc->posttestcasehandlers().push_back(
      std::make_shared<InfraHandlerSection>("posttestcaseHandler", "tidy"));
  clock.advance(std::chrono::seconds(4));
  tc->stop();
  return tc;
}

// One golden case: name labels the test, build makes the element with the fixture's clock, and xml
// is the whole expected text without the XML declaration.
struct Golden {
  const char* name;
  std::function<DocNodePtr(FixedClock&)> build;
  const char* xml;
};

// Builds a case for an element that needs only constructor arguments: the arguments are copied
// into the lambda and the clock is ignored.
template <class T, class... A>
std::function<DocNodePtr(FixedClock&)> fresh(A... a) {
  return [=](FixedClock&) { return std::make_shared<T>(a...); };
}

const Golden kGoldens[] = {
#include "golden_texts.inc"
};

// gtest calls this to print a parameter, so a failing case shows its name rather than the raw
// bytes of the struct.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

class GoldenXml : public testutil::FixedTime, public ::testing::WithParamInterface<Golden> {};

TEST_P(GoldenXml, WholeText) {
  const Golden& g = GetParam();
  DocNodePtr e = g.build(*clock_);
  const std::string actual = xml_without_decl(*e);
  // On a mismatch the written text is printed inside a raw string literal, so it can be copied
  // into the included cases.
  EXPECT_EQ(actual, g.xml) << "written:\nR\"(" << actual << ")\"";
}

// The case name becomes the test-name suffix, so each name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Elements, GoldenXml, ::testing::ValuesIn(kGoldens),
                         [](const auto& info) { return std::string(info.param.name); });

// The tags of the direct children of the element's XML element, in order.
std::vector<std::string> child_tags(const DocNode& e) {
  // Generates the element into a fresh document; first_child is the element's own XML element, and
  // only its direct children are listed, without attributes or text.
  pugi::xml_document doc;
  e.generate_dom(doc);
  std::vector<std::string> tags;
  for (pugi::xml_node c : doc.first_child().children()) tags.push_back(c.name());
  return tags;
}

using Tags = std::vector<std::string>;

TEST_F(FixedTime, StepWritesExtraBeforeItsNestedSteps) {
  auto step = filled_step(*clock_);
  EXPECT_EQ(child_tags(*step),
            (Tags{"name", "id", "index", "description", "continue_", "starttime", "xref", "logfile",
                  "runinfo", "result", "stoptime", "runtime", "extra", "step", "step"}));
}

TEST_F(FixedTime, ClauseWritesItsStepsBeforeExtra) {
  auto setup = std::static_pointer_cast<Stanza>(filled_clause(*clock_));
  EXPECT_EQ(child_tags(*setup->clauses()[0].as_element()),
            (Tags{"starttime", "xref", "id", "name", "description", "logfile", "runinfo", "result",
                  "stoptime", "runtime", "step", "extra"}));
}

TEST_F(FixedTime, PreTestcaseHandlersComeFirst) {
  auto tc = filled_testcase(*clock_);
  EXPECT_EQ(child_tags(*tc),
            (Tags{"pretestcaseHandler", "starttime", "initinfo", "runinfo", "setup", "section",
                  "subtest", "cleanup", "result", "trialHandler", "stoptime", "runtime",
                  "posttestcaseHandler"}));
}

}  // namespace
}  // namespace relvo

// Behaviour of the test-script elements: setters, lookups, text forms.
#include <gtest/gtest.h>

#include "exceptions/aux_faults.hpp"
#include "handlers.hpp"
#include "infra.hpp"
#include "support/element_testing.hpp"
#include "testscript/clause.hpp"
#include "toplevel/named_args.hpp"
#include "testscript/probe.hpp"
#include "testscript/result.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::xml_without_decl;

// ---------------------------------------------------------------- Result

TEST(ResultTest, LaterValueKeepsModeAndCase) {
  Result r;
  // mode becomes the attribute and value the element text; clienthost is dropped.
  r.set_args({{"mode", "override"}, {"value", "failed"}, {"clienthost", "h"}});
  // A later call with only a value keeps the earlier mode, and the value's upper case is kept as
  // given.
  r.set_args({{"value", "PASSED"}});
  EXPECT_EQ(r.mode(), Value("override"));
  EXPECT_EQ(r.value(), Value("PASSED"));
  EXPECT_EQ(xml_without_decl(r), "<result mode=\"override\">PASSED</result>\n");
}

TEST(ResultTest, ElementsShareNoAttributeMap) {
  Result a, b;
  a.set_args({{"mode", "override"}, {"value", "x"}});
  // b still has the default mode auto after a is changed, so each Result owns its own attribute
  // map.
  EXPECT_EQ(b.mode(), Value("auto"));
}

TEST(ResultTest, NoneIsWrittenAsItsStringForm) {
  Result r;
  r.set_args({{"mode", Value()}, {"value", Value()}});
  // None in either field is written as the text None, in the attribute and in the element body
  // alike.
  EXPECT_EQ(xml_without_decl(r), "<result mode=\"None\">None</result>\n");
}

// ---------------------------------------------------------------- Stride

TEST_F(FixedTime, StrideTagOtherThanStepBecomesTheName) {
  // The tag is always step, and a constructor argument is taken as the name.
  Stride s("mystep");
  EXPECT_EQ(s.get_tag(), "step");
  EXPECT_EQ(s.name(), Value("mystep"));
}

TEST_F(FixedTime, StrideNameIsItsDescription) {
  Stride s;
  s.set_args({{"name", "N"}});
  // Once a name is set, description reads back the name, and the given description is kept under
  // extra instead.
  s.set_args({{"description", "D"}});
  EXPECT_EQ(s.get("description"), Value("N"));
  EXPECT_EQ(s.extra(), (Mapping{{"description", "D"}}));
  // extra is replaced by the given mapping, and the none description is then added to it as an
  // empty string.
  s.set_args({{"extra", Mapping{{"k", 1}}}, {"description", Value()}});
  EXPECT_EQ(s.extra(), (Mapping{{"k", 1}, {"description", ""}}));
}

TEST_F(FixedTime, StrideNoneExtraIsEmpty) {
  Stride s;
  // A none extra counts as an empty mapping, to which the description is then added.
  s.set_args({{"extra", Value()}, {"description", "first"}});
  EXPECT_EQ(s.extra(), (Mapping{{"description", "first"}}));
  // A later none extra clears the earlier description out of extra.
  s.set_args({{"extra", Value()}});
  s.set_args({{"description", "second"}});
  EXPECT_EQ(s.extra(), (Mapping{{"description", "second"}}));
  // extra is printed as a brace-enclosed form with quoted keys and values.
  EXPECT_NE(xml_without_decl(s).find("<extra>{'description': 'second'}</extra>"), std::string::npos);
}

TEST_F(FixedTime, StrideKeepsTheCrossReferenceFileInExtra) {
  Stride s;
  s.set_args({{"xref", Mapping{{"file", "a.py"}, {"line", 3}}}});
  // The xref mapping becomes an element whose file field reads back as given.
  EXPECT_EQ(s.xref()->get("file"), Value("a.py"));
  EXPECT_EQ(s.extra(), (Mapping{{"line", "a.py"}}));
}

TEST_F(FixedTime, StrideFailureKeepsEarlierSteps) {
  Stride s;
  // Stride applies its entries in order and stops at the first failure: the result mapping,
  // missing an argument, throws after the id was already set.
  EXPECT_THROW(s.set_args({{"id", "s7"}, {"result", Mapping{{"mode", "override"}}}}),
               MissingArgError);
  EXPECT_EQ(s.id(), Value("s7"));
  // The result element keeps its default mode, so the failing result mapping applied nothing.
  EXPECT_EQ(s.result()->mode(), Value("auto"));
  // A none xref is refused with NamedArgsError after index was already applied.
  EXPECT_THROW(s.set_args({{"index", "2"}, {"xref", Value()}}), NamedArgsError);
  EXPECT_EQ(s.index(), Value("2"));
}

TEST_F(FixedTime, NestedStepsAreFoundAmongDirectChildrenOnly) {
  Stride top;
  // Two children share the id 1, and lookup returns the first of them.
  auto a = top.add_stride({{"id", "1"}, {"name", "a"}});
  auto b = top.add_stride({{"id", "1"}, {"name", "b"}});
  a->add_stride({{"id", "deep"}, {"name", "c"}});
  EXPECT_EQ(top.strides().size(), 2u);
  EXPECT_EQ(top.get_stride("1"), a);
  // The integer 1 does not match the string id "1".
  EXPECT_EQ(top.get_stride(1), nullptr);
  // A grandchild is not found from the top; only its own parent finds it.
  EXPECT_EQ(top.get_stride("deep"), nullptr);
  EXPECT_EQ(a->get_stride("deep")->name(), Value("c"));
  (void)b;
}

TEST_F(FixedTime, AddStrideAppendsOnlyAStepThatItCouldFill) {
  Stride top;
  // A step without an id throws MissingArgError.
  EXPECT_THROW(top.add_stride({{"name", "n"}}), MissingArgError);
  // continue_ given as a string is refused by its type.
  EXPECT_THROW(top.add_stride({{"id", "1"}, {"name", "n"}, {"continue_", "true"}}),
               TypeMismatchError);
  // An empty result mapping lacks a required argument.
  EXPECT_THROW(top.add_stride({{"id", "1"}, {"name", "n"}, {"result", Mapping{}}}),
               MissingArgError);
  // None of the failed calls appended a child.
  EXPECT_TRUE(top.strides().empty());
}

// ---------------------------------------------------------------- Clause

TEST_F(FixedTime, ClauseHandsEveryValueToItsRunInfo) {
  Clause c;
  // Every entry is passed on. The runinfo files comment and diag and drops pid and clienthost.
  c.set_args({{"comment", "note"}, {"diag", "d1"}, {"pid", "1"}, {"clienthost", "h"}});
  EXPECT_EQ(c.runinfo()->comment_items(), (List{"note"}));
  EXPECT_EQ(c.runinfo()->diag_items(), (List{"d1"}));
}

TEST_F(FixedTime, ClauseNamesDescriptionsAndExtra) {
  Clause c;
  // A none name writes no name element, a none description reads back as an empty string, and
  // module is read from extra.
  c.set_args({{"name", Value()}, {"description", Value()}, {"extra", Mapping{{"module", "m.x"}}}});
  EXPECT_EQ(c.get("description"), Value(""));
  EXPECT_EQ(c.module(), Value("m.x"));
  EXPECT_EQ(xml_without_decl(c).find("<name"), std::string::npos);
  // A none extra clears module and writes no extra element.
  c.set_args({{"extra", Value()}});
  EXPECT_EQ(c.module(), Value(""));
  EXPECT_EQ(xml_without_decl(c).find("<extra"), std::string::npos);
}

TEST_F(FixedTime, ClauseTextForm) {
  Stanza s("commonSetup");
  // The id is fixed from the name given to add_clause, so renaming changes only the name in the
  // text form.
  auto c = s.add_clause({{"name", "cs1"}});
  c->set_args({{"name", "renamed"}});
  EXPECT_EQ(c->text_form(), "SubSection(id='cs1', name='renamed')");
}

// ---------------------------------------------------------------- Stanza

struct TagCase {
  const char* given;
  const char* tag;
};

TEST_F(FixedTime, StanzaTagRule) {
  // In these cases only the exact names commonSetup and setup, case included, become tags; every
  // other name gives the tag section.
  const TagCase cases[] = {{"commonSetup", "commonSetup"}, {"commonsetup", "section"},
                           {"setup", "setup"},             {"Setup", "section"},
                           {"aTestcaseSection", "section"}, {"section", "section"}};
  for (const auto& c : cases) {
    Stanza s(c.given);
    EXPECT_EQ(s.get_tag(), c.tag) << c.given;
    // The name is the given string whatever tag it chose.
    EXPECT_EQ(s.name(), Value(c.given)) << c.given;
  }
}

TEST_F(FixedTime, StanzaNameChangesOnlyForTheTagSection) {
  Stanza plain, setup("setup"), common("commonCleanup");
  // Only the stanza whose tag is section takes the new name; setup and commonCleanup keep theirs.
  for (Stanza* s : {&plain, &setup, &common}) s->set_args({{"name", "N"}});
  EXPECT_EQ(plain.name(), Value("N"));
  EXPECT_EQ(setup.name(), Value("setup"));
  EXPECT_EQ(common.name(), Value("commonCleanup"));
}

TEST_F(FixedTime, StanzaDescriptionBeatsExtra) {
  Stanza s;
  // An explicit description wins over the one inside extra, and module is still read from extra.
  s.set_args({{"extra", Mapping{{"description", "inner"}, {"module", "mod"}}},
              {"description", "outer"}});
  EXPECT_EQ(s.description(), Value("outer"));
  EXPECT_EQ(s.module(), Value("mod"));
  // An empty extra clears both description and module.
  s.set_args({{"extra", Mapping{}}});
  EXPECT_EQ(s.description(), Value(""));
  EXPECT_EQ(s.module(), Value(""));
}

TEST_F(FixedTime, StanzaNoneExtraIsEmpty) {
  Stanza s;
  s.set_args({{"extra", Value()}});
  // A description set after a none extra is kept.
  s.set_args({{"description", "later"}});
  EXPECT_EQ(s.description(), Value("later"));
  // With extra and description both none, the description reads as empty.
  s.set_args({{"extra", Value()}, {"description", Value()}});
  EXPECT_EQ(s.description(), Value(""));
}

TEST_F(FixedTime, StanzaCheckpointsKeepNameAndResultInCallOrder) {
  Stanza s;
  // Each checkpoint call appends one element in call order. Only name and result are written, and
  // pid is dropped.
  s.set_args({{"checkpoint", Mapping{{"name", "c1"}, {"result", "Pass"}, {"pid", "1"}}}});
  s.set_args({{"checkpoint", Mapping{{"name", "c2"}, {"result", "Fail"}}}});
  ASSERT_EQ(s.checkpoints().size(), 2u);
  EXPECT_EQ(xml_without_decl(*s.checkpoints()[0].as_element()),
            "<checkpoint>\n  <name>c1</name>\n  <result>Pass</result>\n</checkpoint>\n");
}

TEST_F(FixedTime, StanzaClausesAreFoundByTheirIdName) {
  Stanza s("commonSetup");
  EXPECT_EQ(s.get_clause("x"), nullptr);
  // The clause name overrides the name inside the id mapping, while the id's other keys, such as
  // md5, are kept.
  auto first = s.add_clause({{"name", "x"}, {"id", Mapping{{"name", "other"}, {"md5", "m"}}}});
  // A duplicate name is still appended, and lookup returns the first clause with that name.
  auto second = s.add_clause({{"name", "x"}});
  EXPECT_EQ(s.get_clause("x"), first);
  EXPECT_EQ(first->id()->name(), Value("x"));
  EXPECT_EQ(first->id()->get("md5"), Value("m"));
  // A clause without a name cannot be filled, and an unpause mapping is refused by its type;
  // neither is appended.
  EXPECT_THROW(s.add_clause({{"variance", "v"}}), MissingArgError);
  EXPECT_THROW(s.add_clause({{"name", "y"}, {"unpause", Mapping{}}}), TypeMismatchError);
  EXPECT_EQ(s.clauses().size(), 2u);
  (void)second;
}

TEST_F(FixedTime, StanzaLastClauseClosed) {
  Stanza s("commonVerify");
  // With no clauses the stanza counts as closed.
  EXPECT_TRUE(s.is_last_clause_closed());
  auto a = s.add_clause({{"name", "a"}});
  auto b = s.add_clause({{"name", "b"}});
  // Only the last clause is checked: a stays open, yet stopping b makes the stanza count as
  // closed.
  EXPECT_FALSE(s.is_last_clause_closed());
  b->stop();
  EXPECT_TRUE(s.is_last_clause_closed());
  (void)a;
}

TEST_F(FixedTime, StanzaStepsAreFoundAmongDirectChildrenOnly) {
  Stanza s;
  auto outer = s.add_stride({{"id", "o"}, {"name", "o"}});
  outer->add_stride({{"id", "i"}, {"name", "i"}});
  EXPECT_EQ(s.get_stride("o"), outer);
  // As with Stride, lookup scans direct children only.
  EXPECT_EQ(s.get_stride("i"), nullptr);
}

TEST_F(FixedTime, StanzaTextForms) {
  Stanza named("aSection"), common("commonSetup");
  // The text form quotes the tag and the name, so an empty name prints as ''.
  EXPECT_EQ(named.text_form(), "Stanza(tag='section', name='aSection')");
  EXPECT_EQ(common.text_form(), "Stanza(tag='commonSetup', name='commonSetup')");
  named.set_args({{"name", ""}});
  EXPECT_EQ(named.text_form(), "Stanza(tag='section', name='')");
}

// ---------------------------------------------------------------- Trial and Probe

TEST_F(FixedTime, TestcaseIdentityAndProperties) {
  // The constructor id wins over the tcid in the arguments, and pid is dropped.
  Trial tc("tc1", {{"tcid", "ignored"},
                   {"name", "Login"},
                   {"description", "logs in"},
                   {"xref", Mapping{{"file", "/s/login.py"}, {"line", 4}}},
                   {"module", "mod"},
                   {"comment", "travels on"},
                   {"pid", "1"}});
  auto id = tc.initinfo()->id();
  EXPECT_EQ(id->name(), Value("tc1"));
  // The identity records its kind, tc, with the id as its value.
  EXPECT_EQ(id->idtypechoice(), Value("tc"));
  EXPECT_EQ(id->idtypevalue(), Value("tc1"));
  EXPECT_EQ(tc.name(), Value("Login"));
  EXPECT_EQ(tc.description(), Value("logs in"));
  // path comes from the xref file.
  EXPECT_EQ(tc.path(), Value("/s/login.py"));
  // module stays empty, because the top-level module argument does not set it.
  EXPECT_EQ(tc.module(), Value(""));
  EXPECT_EQ(tc.text_form(), "Testcase(id=tc1)");
  // An id in the request's id mapping does not change the identity.
  tc.set_args({{"id", Mapping{{"name", "x"}, {"variance", "slow"}}}});
  EXPECT_EQ(id->name(), Value("tc1"));
  // The id mapping's other keys, such as variance, are applied.
  EXPECT_EQ(id->variance(), Value("slow"));
}

// Free values given as `extra` are kept whole (the JUnit export reads its
// "module"), replaced by a later extra, and never written.
TEST_F(FixedTime, TestcaseKeepsExtraWithoutWritingIt) {
  Trial tc("tc1", {{"name", "Login"}});
  // A fresh trial has no extra field.
  EXPECT_FALSE(tc.has_field("extra"));
  const std::string fresh_xml = testutil::xml_of(tc);
  tc.set_args({{"extra", Mapping{{"module", "pkg.mod"}, {"n", 1}}}});
  EXPECT_EQ(tc.extra(), Value(Mapping{{"module", "pkg.mod"}, {"n", 1}}));
  // A later extra replaces the whole mapping, so n is gone.
  tc.set_args({{"extra", Mapping{{"module", "other"}}}});
  EXPECT_EQ(tc.extra(), Value(Mapping{{"module", "other"}}));
  // extra never changes the written XML.
  EXPECT_EQ(testutil::xml_of(tc), fresh_xml);
  // A non-mapping extra is refused, and the previous mapping stays.
  EXPECT_THROW(tc.set_args({{"extra", "pkg.mod"}}), TypeMismatchError);
  EXPECT_EQ(tc.extra(), Value(Mapping{{"module", "other"}}));
}

TEST_F(FixedTime, SubtestsAreFoundByEqualIdsFirstMatchFirst) {
  Trial tc("tc");
  // A trial with no subtests counts as having its last one closed.
  EXPECT_TRUE(tc.is_last_subtest_closed());
  EXPECT_EQ(tc.get_subtest("s"), nullptr);
  auto first = tc.add_subtest({{"subtcid", "s"}, {"name", "one"}});
  auto second = tc.add_subtest({{"subtcid", "s"}, {"name", "two"}});
  // Both subtests share the subtcid s, and lookup returns the earliest.
  EXPECT_EQ(tc.get_subtest("s"), first);
  EXPECT_FALSE(tc.is_last_subtest_closed());
  second->stop();
  // Only the last subtest is checked, so first can still be open.
  EXPECT_TRUE(tc.is_last_subtest_closed());
  EXPECT_EQ(first->text_form(), "SubTest(id=s)");
  // A subtest's identity kind is subtc.
  EXPECT_EQ(first->initinfo()->id()->idtypechoice(), Value("subtc"));

  Probe numeric(5);
  EXPECT_EQ(numeric.text_form(), "SubTest(id=5)");
  // A numeric id stays a number rather than its string form.
  EXPECT_EQ(numeric.id_name(), Value(5));
}

TEST_F(FixedTime, AddSubtestAppendsOnlyASubtestItCouldFill) {
  Trial tc("tc");
  EXPECT_THROW(tc.add_subtest({{"name", "n"}}), MissingArgError);
  // xref must be a mapping and module a string; none of the refused subtests are appended.
  EXPECT_THROW(tc.add_subtest({{"subtcid", "s"}, {"xref", "f.py"}}), TypeMismatchError);
  EXPECT_THROW(tc.add_subtest({{"subtcid", "s"}, {"module", 3}}), TypeMismatchError);
  EXPECT_TRUE(tc.subtests().empty());
}

TEST_F(FixedTime, HandlerSectionsAreLookedUpByTagAndName) {
  Trial tc("tc");
  auto pre = std::make_shared<InfraHandlerSection>("pretestcaseHandler", "h");
  auto post = std::make_shared<InfraHandlerSection>("posttestcaseHandler", "h");
  auto trial = std::make_shared<InfraHandlerSection>("trialHandler", "t");
  tc.pretestcasehandlers().push_back(pre);
  tc.posttestcasehandlers().push_back(post);
  tc.trialhandlers().push_back(trial);
  // Lookup picks the list by the exact tag and then matches the name within that list.
  EXPECT_EQ(tc.get_infrahandler("pretestcaseHandler", "h"), pre);
  EXPECT_EQ(tc.get_infrahandler("posttestcaseHandler", "h"), post);
  EXPECT_EQ(tc.get_infrahandler("trialHandler", "t"), trial);
  // A name from another list, a tag in another case, or an unknown tag all find nothing.
  EXPECT_EQ(tc.get_infrahandler("trialHandler", "h"), nullptr);
  EXPECT_EQ(tc.get_infrahandler("PretestcaseHandler", "h"), nullptr);
  EXPECT_EQ(tc.get_infrahandler("setupHandler", "h"), nullptr);

  Probe st("s");
  st.trialhandlers().push_back(trial);
  EXPECT_EQ(st.get_infrahandler("trialHandler", "t"), trial);
  // The handler is found only under the tag of the list it was pushed to.
  EXPECT_EQ(st.get_infrahandler("pretestcaseHandler", "t"), nullptr);
}

TEST_F(FixedTime, TestcaseSectionsGoToTheirSlots) {
  Trial tc("tc");
  // setup and test fill their own fields, and any other section id goes to the sections list.
  auto setup = tc.add_stanza({{"sectionid", "setup"}, {"description", "d"}});
  auto test = tc.add_stanza({{"sectionid", "test"}});
  auto custom = tc.add_stanza({{"sectionid", "aTestcaseSection"}});
  ASSERT_TRUE(setup && test && custom);
  // get reads the slot fields directly, while get_stanza searches both the slots and the list.
  EXPECT_EQ(tc.get("setup"), Value(setup));
  EXPECT_EQ(tc.get("test"), Value(test));
  EXPECT_EQ(tc.sections(), (List{custom}));
  EXPECT_EQ(setup->description(), Value("d"));
  EXPECT_EQ(tc.get_stanza("aTestcaseSection"), custom);
  EXPECT_EQ(tc.get_stanza("test"), test);
  EXPECT_EQ(tc.get_stanza("cleanup"), nullptr);
  // Refused: a common section, a taken slot, a section that cannot be filled.
  EXPECT_EQ(tc.add_stanza({{"sectionid", "commonSetup"}}), nullptr);
  // A second setup is refused with nullptr because its slot is taken.
  EXPECT_EQ(tc.add_stanza({{"sectionid", "setup"}}), nullptr);
  // A cleanup with an integer description throws, and its slot stays none.
  EXPECT_THROW(tc.add_stanza({{"sectionid", "cleanup"}, {"description", 1}}), TypeMismatchError);
  EXPECT_EQ(tc.get("cleanup"), Value());
}

// ---------------------------------------------------------------- TestScript

TEST_F(FixedTime, TestScriptHoldsTestcasesAndCommonSections) {
  // The constructor path is stored as the logfile's filepath and is read back by get_logfilepath.
  TestScript ts("/tmp/logs/script.log");
  EXPECT_EQ(ts.initinfo()->logfile()->get("filepath"), Value("/tmp/logs/script.log"));
  EXPECT_EQ(ts.get_logfilepath(), "/tmp/logs/script.log");
  // taskid lands in initinfo, and pid is dropped.
  ts.set_args({{"taskid", "T1"}, {"pid", "1"}});
  EXPECT_EQ(ts.initinfo()->taskid(), Value("T1"));

  auto tc = ts.add_testcase({{"tcid", "tc1"}, {"name", "tc1"}});
  tc->add_subtest({{"subtcid", "s1"}});
  EXPECT_EQ(ts.get_testcase("tc1"), tc);
  EXPECT_EQ(ts.get_testcase("tc2"), nullptr);
  // The script-level get_subtest looks through the subtests of its testcases.
  EXPECT_EQ(ts.get_subtest("s1"), tc->get_subtest("s1"));
  // The refused testcase is not appended.
  EXPECT_THROW(ts.add_testcase({{"tcid", "tc2"}, {"name", 2}}), TypeMismatchError);
  EXPECT_EQ(ts.testcases().size(), 1u);

  // Common sections keep their tag and are listed by tag.
  auto setup = ts.add_stanza({{"sectionid", "commonSetup"}, {"pid", "1"}});
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->get_tag(), "commonSetup");
  EXPECT_EQ(ts.common_sections("commonSetup"), (List{setup}));
  EXPECT_EQ(ts.get_stanza("commonSetup"), setup);
  EXPECT_EQ(ts.get_stanza("commonCleanup"), nullptr);
  // A testcase-only section such as setup is refused at the script level.
  EXPECT_EQ(ts.add_stanza({{"sectionid", "setup"}}), nullptr);
}

}  // namespace
}  // namespace relvo

// Run information: the entries that the requests file, in their lists.
#include <gtest/gtest.h>

#include "runinfo/runinfo.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::xml_without_decl;

TEST_F(FixedTime, EntriesAccumulateAndOtherNamesAreIgnored) {
  RunInfo r;
  // An empty call files nothing.
  r.set_args({});
  // Comments and diags append to their lists across calls; pid and clienthost are dropped.
  r.set_args({{"comment", "c1"}, {"diag", "d1"}, {"pid", "1"}, {"clienthost", "h"}});
  r.set_args({{"comment", "c2"}, {"error", Mapping{{"cause", "script"}}}});
  // None values are not filed, so each list keeps what the earlier calls added.
  r.set_args({{"comment", Value()}, {"diag", Value()}});
  EXPECT_EQ(r.comment_items(), (List{"c1", "c2"}));
  EXPECT_EQ(r.diag_items(), (List{"d1"}));
  EXPECT_EQ(r.errors().size(), 1u);
  // The error's own fields are not written. It prints only an info child with begin 0 and size -1.
  EXPECT_EQ(xml_without_decl(r),
            "<runinfo>\n  <comment>c1</comment>\n  <comment>c2</comment>\n  <diag>d1</diag>\n"
            "  <error>\n    <info begin=\"0\" size=\"-1\"/>\n  </error>\n</runinfo>\n");
}

TEST_F(FixedTime, UnpauseEndsTheLatestRunningPause) {
  RunInfo r;
  r.set_args({{"pause", Mapping{{"condition", "c"}, {"pausefile", "/tmp/p"}, {"pid", "1"}}}});
  clock_->advance(std::chrono::seconds(5));
  // The unpause stops the running pause and stores its runtime, here the 5 seconds the clock
  // moved.
  r.set_args({{"unpause", "1"}});
  ASSERT_EQ(r.pauses().size(), 1u);
  const DocNodePtr& pause = r.pauses()[0].as_element();
  EXPECT_TRUE(pause->isstopped());
  EXPECT_EQ(pause->get("runtime"), Value(TimeSpan(std::chrono::seconds(5))));
  // With no pause running, an unpause changes nothing.
  r.set_args({{"unpause", 1}});
  EXPECT_EQ(r.pauses().size(), 1u);
}

TEST_F(FixedTime, AnEntryThatItsElementRefusesIsNotFiled) {
  RunInfo r;
  // The error element refuses a mapping with a directory key, and nothing is appended to errors.
  EXPECT_ANY_THROW(r.set_args({{"error", Mapping{{"directory", "/d"}}}}));
  EXPECT_TRUE(r.errors().empty());
}

TEST_F(FixedTime, CustomTagsAndAbortsAreWrittenInsideTheRunInfo) {
  RunInfo r;
  r.set_args({{"customTag", Mapping{{"name", "aCustomTagName"}, {"value", "aSuperValue"},
                                    {"pid", "1"}, {"clienthost", "h"}}},
              {"clienthost", "h"},
              {"pid", "1"}});
  // A name sent as none is written in its string form; the report never fails on it.
  r.set_args({{"customtag", Mapping{{"name", Value()}, {"value", "v"}}}});
  // The clock goes from 12:00:00.25 to 12:00:02.25, and the printed start time drops the fraction.
  clock_->advance(std::chrono::seconds(2));
  r.set_args({{"abort", Mapping{{"condition", "link down"}, {"abortfile", "/tmp/abort"}}}});
  // Aborts are written before custom tags whatever the call order, and the lower-case customtag
  // key files the same kind of element.
  EXPECT_EQ(xml_without_decl(r),
            "<runinfo>\n"
            "  <abort>\n"
            "    <starttime>2026-12-14T12:00:02</starttime>\n"
            "    <condition>link down</condition>\n"
            "    <abortfile>/tmp/abort</abortfile>\n"
            "  </abort>\n"
            "  <customTag name=\"aCustomTagName\">aSuperValue</customTag>\n"
            "  <customTag name=\"None\">v</customTag>\n"
            "</runinfo>\n");
}

TEST_F(FixedTime, ACallWithAnEntryItsElementRefusesFilesNothing) {
  RunInfo r;
  // The comment comes before the refused custom tag in the call, yet nothing at all is filed,
  // because the whole call is checked before any entry is applied.
  EXPECT_ANY_THROW(r.set_args({{"comment", "c"}, {"customTag", Mapping{{"name", "n"}, {"value", 5}}}}));
  EXPECT_EQ(xml_without_decl(r), "<runinfo/>\n");
}

}  // namespace
}  // namespace relvo

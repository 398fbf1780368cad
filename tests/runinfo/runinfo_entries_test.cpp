// Custom tags and run-info aborts: their own writer, attribute maps, the
// validate-first setter and the start stamp of the first abort setter call.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "exceptions/aux_faults.hpp"
#include "runinfo/abort.hpp"
#include "runinfo/customtag.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;

TEST(CustomTagTest, WrittenForms) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<CustomTag>()> make;
    std::string xml;
  };
  const Case cases[] = {
      {"fresh", [] { return std::make_shared<CustomTag>(); }, "<customTag name=\"\"/>\n"},
      {"constructor keeps only the name of attrs",
       [] {
         // Only name is taken from attrs; the other keys there do not reach the written form.
         return std::make_shared<CustomTag>(
             Mapping{{"attrs", Mapping{{"other", 1}, {"name", "n1"}}}, {"value", "v1"}});
       },
       "<customTag name=\"n1\">v1</customTag>\n"},
      {"constructor ignores a bare name",
       [] { return std::make_shared<CustomTag>(Mapping{{"name", "n"}, {"value", "v"}}); },
       "<customTag name=\"\">v</customTag>\n"},
      {"request mapping through set_args",
       [] {
         auto t = std::make_shared<CustomTag>();
         // pid and clienthost are dropped; name becomes the attribute and value the element text.
         t->set_args({{"name", "aCustomTagName"}, {"value", "aSuperValue"}, {"pid", "12"},
                      {"clienthost", "h"}});
         return t;
       },
       "<customTag name=\"aCustomTagName\">aSuperValue</customTag>\n"},
      {"none value writes None",
       [] {
         auto t = std::make_shared<CustomTag>();
         // A none value is written as the text None.
         t->set_args({{"value", Value()}});
         return t;
       },
       "<customTag name=\"\">None</customTag>\n"},
      {"none or number name is written in its string form",
       [] {
         // The numeric name 7 is written as "7". The later string value replaces 3, and its < is
         // escaped.
         auto t = std::make_shared<CustomTag>(Mapping{{"attrs", Mapping{{"name", 7}}}, {"value", 3}});
         t->set_args({{"value", "x<y"}});
         return t;
       },
       "<customTag name=\"7\">x&lt;y</customTag>\n"},
      {"name set to none",
       [] {
         auto t = std::make_shared<CustomTag>();
         // Through set_args a none name is written as None, while a fresh tag writes an empty
         // name.
         t->set_args({{"name", Value()}, {"value", "v"}});
         return t;
       },
       "<customTag name=\"None\">v</customTag>\n"},
  };
  // Each case's label is streamed with a failure, so a failing case can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(xml_of(*c.make()), kXmlDecl + c.xml) << c.what;
}

TEST(CustomTagTest, SetterChecksFirstKeepsOtherField) {
  CustomTag t;
  t.set_args({{"name", "n"}, {"value", "v"}});
  // The value 5 is refused before the name is touched, so the tag keeps both of its old fields.
  EXPECT_THROW(t.set_args({{"name", "other"}, {"value", 5}}), TypeMismatchError);
  EXPECT_EQ(t.name(), Value("n"));
  EXPECT_EQ(t.value(), Value("v"));
  // A call without a name leaves the name as it was.
  t.set_args({{"value", "w"}});
  EXPECT_EQ(t.name(), Value("n"));
  EXPECT_EQ(t.value(), Value("w"));
  // attrs must be a mapping, so a string is refused at construction.
  EXPECT_THROW(CustomTag(Mapping{{"attrs", "name"}}), TypeMismatchError);
}

TEST(CustomTagTest, AttributeMapsAreNeverShared) {
  Mapping given{{"name", "shared"}};
  // Each tag copies the given map, so renaming a leaves both b and the given mapping alone.
  CustomTag a(Mapping{{"attrs", given}});
  CustomTag b(Mapping{{"attrs", given}});
  a.set_args({{"name", "changed"}});
  EXPECT_EQ(b.name(), Value("shared"));
  // Only the name key is kept in a's attributes.
  EXPECT_EQ(a.get_attrs()->size(), 1u);
}

using AbortTest = testutil::FixedClockAtNoon<750000>;

TEST_F(AbortTest, FreshAbortWritesCreationTime) {
  // The clock reads 12:00:00.750000 here. A fresh abort stamps its start time at creation but does
  // not count as started.
  Abort a;
  EXPECT_EQ(xml_of(a), std::string(kXmlDecl) +
                           "<abort>\n  <starttime>2026-12-14T12:00:00</starttime>\n"
                           "  <condition/>\n  <abortfile/>\n</abort>\n");
  // The stored start time keeps the microseconds that the printed form drops.
  EXPECT_EQ(a.get("starttime").as_datetime(), make_datetime(2026, 12, 14, 12, 0, 0, 750000));
  EXPECT_FALSE(a.isstarted());
}

TEST_F(AbortTest, FirstSetterCallStampsStartLaterOnesDoNot) {
  // Constructor arguments do not start the abort, and the unknown key other is ignored.
  Abort a(Mapping{{"condition", "c0"}, {"other", 1}});
  clock_->advance(std::chrono::milliseconds(3500));  // 12:00:04.250
  // The first set_args call restamps the start from the moved clock at 12:00:04.25, and the test
  // compares it with the whole second 12:00:04; pid is dropped.
  a.set_args({{"condition", "link down"}, {"abortfile", "/tmp/abort"}, {"pid", "1"}});
  EXPECT_TRUE(a.isstarted());
  EXPECT_EQ(a.get("starttime").as_datetime(), make_datetime(2026, 12, 14, 12, 0, 4));
  clock_->advance(std::chrono::seconds(10));
  // Later calls keep the first stamp. The none condition removes the condition element from the
  // output.
  a.set_args({{"condition", Value()}});
  EXPECT_EQ(a.get("starttime").as_datetime(), make_datetime(2026, 12, 14, 12, 0, 4));
  EXPECT_EQ(xml_of(a), std::string(kXmlDecl) +
                           "<abort>\n  <starttime>2026-12-14T12:00:04</starttime>\n"
                           "  <abortfile>/tmp/abort</abortfile>\n</abort>\n");
}

TEST_F(AbortTest, EmptySetterCallStillStarts) {
  Abort a;
  clock_->advance(std::chrono::seconds(2));
  // Even an empty call counts as the first setter call and stamps 12:00:02.
  a.set_args({});
  EXPECT_TRUE(a.isstarted());
  EXPECT_EQ(a.get("starttime").as_datetime(), make_datetime(2026, 12, 14, 12, 0, 2));
  // An unset condition reads as an empty string.
  EXPECT_EQ(a.get("condition"), Value(""));
}

}  // namespace
}  // namespace relvo

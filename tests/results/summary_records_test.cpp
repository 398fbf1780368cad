// Result summary and roll-up result records.
#include <gtest/gtest.h>

#include "results/aggregate.hpp"
#include "results/tallysheet.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;

TEST(TallySheetTest, CountersInTableOrder) {
  TallySheet t;
  // Every counter starts unset and is printed as an empty element, in the sheet's fixed order.
  EXPECT_EQ(xml_of(t), std::string(kXmlDecl) +
                           "<tallysheet>\n  <NumAbort/>\n  <NumPass/>\n  <NumBlock/>\n  <NumSkip/>\n"
                           "  <NumPauses/>\n  <NumCleans/>\n  <NumReloads/>\n  <NumCrashes/>\n"
                           "</tallysheet>\n");
  t.set_field("NumPass", 5);
  // Setting a field to none drops it from the output entirely, while a field that was never set
  // still prints as an empty element.
  t.set_field("NumAbort", Value());
  EXPECT_EQ(xml_of(t), std::string(kXmlDecl) +
                           "<tallysheet>\n  <NumPass>5</NumPass>\n  <NumBlock/>\n  <NumSkip/>\n"
                           "  <NumPauses/>\n  <NumCleans/>\n  <NumReloads/>\n  <NumCrashes/>\n"
                           "</tallysheet>\n");
}

TEST(AggregateTest, ValueIsAChild) {
  Aggregate a;
  // The value is written as a child element, which stays empty until it is set.
  EXPECT_EQ(xml_of(a), std::string(kXmlDecl) + "<aggregate>\n  <value/>\n</aggregate>\n");
  a.set_field("value", "splendid");
  EXPECT_EQ(xml_of(a), std::string(kXmlDecl) + "<aggregate>\n  <value>splendid</value>\n</aggregate>\n");
  // The text form is the bare class name, whatever the value holds.
  EXPECT_EQ(a.text_form(), "Aggregate");
}

}  // namespace
}  // namespace relvo

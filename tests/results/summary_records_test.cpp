// Result summary and roll-up result records.
#include <gtest/gtest.h>

#include "core/xml_printer.hpp"
#include "results/aggregate.hpp"
#include "results/tallysheet.hpp"

namespace relvo {
namespace {

std::string xml_of(const DocNode& e) {
  pugi::xml_document doc;
  e.generate_dom(doc);
  return print_xml(doc);
}

constexpr const char* kDecl = "<?xml version=\"1.0\" ?>\n";

TEST(TallySheetTest, CountersInTableOrder) {
  TallySheet t;
  EXPECT_EQ(xml_of(t), std::string(kDecl) +
                           "<tallysheet>\n  <NumAbort/>\n  <NumPass/>\n  <NumBlock/>\n  <NumSkip/>\n"
                           "  <NumPauses/>\n  <NumCleans/>\n  <NumReloads/>\n  <NumCrashes/>\n"
                           "</tallysheet>\n");
  t.set_field("NumPass", 5);
  t.set_field("NumAbort", Value());
  EXPECT_EQ(xml_of(t), std::string(kDecl) +
                           "<tallysheet>\n  <NumPass>5</NumPass>\n  <NumBlock/>\n  <NumSkip/>\n"
                           "  <NumPauses/>\n  <NumCleans/>\n  <NumReloads/>\n  <NumCrashes/>\n"
                           "</tallysheet>\n");
}

TEST(AggregateTest, ValueIsAChild) {
  Aggregate a;
  EXPECT_EQ(xml_of(a), std::string(kDecl) + "<aggregate>\n  <value/>\n</aggregate>\n");
  a.set_field("value", "splendid");
  EXPECT_EQ(xml_of(a), std::string(kDecl) + "<aggregate>\n  <value>splendid</value>\n</aggregate>\n");
  EXPECT_EQ(a.text_form(), "Aggregate");
}

}  // namespace
}  // namespace relvo

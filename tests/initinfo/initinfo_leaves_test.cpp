// Unit under test and tracking-service id.
#include <gtest/gtest.h>

#include "exceptions/aux_faults.hpp"
#include "initinfo/id/vrekref.hpp"
#include "initinfo/tgx.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;

// None, empty text, 0 and false all write an empty value element, while other values are written
// as their text, so 12 becomes "12".
TEST(TGXTest, FalseValuesBecomeEmptyText) {
  for (const Value& v : {Value(), Value(""), Value(0), Value(false)}) {
    EXPECT_EQ(xml_of(TGX(v)), std::string(kXmlDecl) + "<tgx>\n  <value/>\n</tgx>\n") << repr(v);
  }
  EXPECT_EQ(xml_of(TGX("r1")), std::string(kXmlDecl) + "<tgx>\n  <value>r1</value>\n</tgx>\n");
  EXPECT_EQ(xml_of(TGX(12)), std::string(kXmlDecl) + "<tgx>\n  <value>12</value>\n</tgx>\n");
}

// A default VrekRef writes an empty element.
TEST(VrekRefTest, FieldsWrittenOnlyWhileSet) {
  VrekRef ref;
  EXPECT_EQ(xml_of(ref), std::string(kXmlDecl) + "<vrek/>\n");
  ref.set_args({{"case", "TRK1c"}, {"pid", "1"}});
  EXPECT_EQ(xml_of(ref), std::string(kXmlDecl) + "<vrek>\n  <case>TRK1c</case>\n</vrek>\n");
  ref.set_args({{"config", "TRK2g"}});
  EXPECT_EQ(xml_of(ref),
            std::string(kXmlDecl) + "<vrek>\n  <case>TRK1c</case>\n  <config>TRK2g</config>\n</vrek>\n");
  // The whole call is rejected when any one value has the wrong kind. config 4 is not text, so
  // case keeps TRK1c, as the next check shows.
  EXPECT_THROW(ref.set_args({{"case", "x"}, {"config", 4}}), TypeMismatchError);
  EXPECT_EQ(ref.get("case"), Value("TRK1c"));
  // Setting a field to none removes it from the XML again.
  ref.set_args({{"case", Value()}});
  EXPECT_EQ(xml_of(ref), std::string(kXmlDecl) + "<vrek>\n  <config>TRK2g</config>\n</vrek>\n");
}

}  // namespace
}  // namespace relvo

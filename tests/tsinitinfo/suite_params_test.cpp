// Report options, limits and package entries of a test suite's init info.
#include <gtest/gtest.h>

#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "support/element_testing.hpp"
#include "tsinitinfo/params/ceiling.hpp"
#include "tsinitinfo/params/report/qmon.hpp"
#include "tsinitinfo/zeltree/zelbundle.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;

// A QMON with no fields set writes an empty element. The unknown key "other" is dropped without an
// error.
TEST(QMONTest, WrittenForms) {
  EXPECT_EQ(xml_of(QMON()), std::string(kXmlDecl) + "<qmon/>\n");
  QMON q(Mapping{{"alignment", true}, {"traceback", false}, {"other", 3}});
  EXPECT_EQ(xml_of(q), std::string(kXmlDecl) +
                           "<qmon>\n  <alignment>1</alignment>\n  <traceback>0</traceback>\n</qmon>\n");
  // Setting traceback to None removes its line, the same as never setting it.
  q.set_args({{"traceback", Value()}});
  EXPECT_EQ(xml_of(q), std::string(kXmlDecl) + "<qmon>\n  <alignment>1</alignment>\n</qmon>\n");
  // The run-option switches assign the field directly.
  q.set_field("alignment", false);
  EXPECT_EQ(xml_of(q), std::string(kXmlDecl) + "<qmon>\n  <alignment>0</alignment>\n</qmon>\n");
}

TEST(QMONTest, ConstructorAcceptsOnlyBooleans) {
  // The ints 0 and 1, the text "true" and None are each refused with fault code 104, whether the
  // bad value is the only one given or follows a valid one.
  const Value bad[] = {Value(0), Value(1), Value("true"), Value()};
  for (const Value& v : bad) {
    try {
      QMON q(Mapping{{"alignment", v}});
      ADD_FAILURE() << "accepted " << repr(v);
    } catch (const InvalidOptionError& e) {
      EXPECT_EQ(e.faultCode, 104);
    }
    EXPECT_THROW(QMON(Mapping{{"alignment", true}, {"traceback", v}}), InvalidOptionError) << repr(v);
  }
}

TEST(QMONTest, SetterRefusesNumbersBeforeStoring) {
  QMON q;
  // set_args checks every pair before storing any, so the bad alignment throws and the valid
  // traceback is not stored either.
  EXPECT_THROW(q.set_args({{"alignment", 0}, {"traceback", true}}), TypeMismatchError);
  EXPECT_TRUE(q.get("alignment").is_none());
  EXPECT_TRUE(q.get("traceback").is_none());
}

TEST(CeilingTest, WrittenFormsAndSetter) {
  EXPECT_EQ(xml_of(Ceiling()),
            std::string(kXmlDecl) + "<max>\n  <errors>10</errors>\n  <jobs>-1</jobs>\n</max>\n");
  // The constructor stores without type checks, so "many" is written as given. The None jobs and
  // the unknown key disappear from the output.
  Ceiling unchecked(Mapping{{"errors", "many"}, {"jobs", Value()}, {"other", 1}});
  EXPECT_EQ(xml_of(unchecked), std::string(kXmlDecl) + "<max>\n  <errors>many</errors>\n</max>\n");

  Ceiling c;
  c.set_args({{"jobs", 4}});
  EXPECT_EQ(c.get("jobs"), Value(4));
  EXPECT_EQ(c.get("errors"), Value(10));
  // The text "8" fails the jobs check, so errors keeps its default 10 rather than taking 3.
  EXPECT_THROW(c.set_args({{"errors", 3}, {"jobs", "8"}}), TypeMismatchError);
  EXPECT_EQ(c.get("errors"), Value(10));
}

TEST(ZELBundleTest, WrittenFormsAndSetter) {
  ZELBundle z;
  EXPECT_EQ(xml_of(z), std::string(kXmlDecl) + "<package/>\n");
  // packages is accepted by set_args but is not written into the element.
  z.set_args({{"name", "netlib"}, {"packages", List{Value("a")}}});
  EXPECT_EQ(xml_of(z), std::string(kXmlDecl) + "<package>\n  <name>netlib</name>\n</package>\n");
  EXPECT_THROW(z.set_args({{"name", "other"}, {"version", 2}}), TypeMismatchError);
  EXPECT_EQ(z.get("name"), Value("netlib"));
  z.set_args({{"version", "2.4"}});
  EXPECT_EQ(xml_of(z), std::string(kXmlDecl) +
                           "<package>\n  <name>netlib</name>\n  <version>2.4</version>\n</package>\n");
  // A None version drops its line again.
  z.set_args({{"version", Value()}});
  EXPECT_EQ(xml_of(z), std::string(kXmlDecl) + "<package>\n  <name>netlib</name>\n</package>\n");
  EXPECT_EQ(xml_of(ZELBundle(Mapping{{"name", "a"}, {"version", "1"}})),
            std::string(kXmlDecl) + "<package>\n  <name>a</name>\n  <version>1</version>\n</package>\n");
}

}  // namespace
}  // namespace relvo

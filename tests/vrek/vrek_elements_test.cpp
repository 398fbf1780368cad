// Tracking-service attribute and upload record.
#include <gtest/gtest.h>

#include "exceptions/aux_faults.hpp"
#include "support/element_testing.hpp"
#include "vrek/vrekmarks.hpp"
#include "vrek/vrekupload.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;

TEST(VrekAttributeTest, SameFamilyAsCustomTagUnderItsOwnTag) {
  VrekAttribute fresh;
  // A fresh attribute still writes its name attribute, holding empty text.
  EXPECT_EQ(xml_of(fresh), std::string(kXmlDecl) + "<attribute name=\"\"/>\n");

  Mapping one{{"name", "platform"}, {"value", "x86"}};
  VrekAttribute by_ctor(one);  // the name has to come inside attrs
  // The constructor takes only value from a flat mapping and leaves name empty. set_args below
  // takes both.
  EXPECT_EQ(by_ctor.name(), Value(""));
  EXPECT_EQ(by_ctor.value(), Value("x86"));

  VrekAttribute by_setter;
  by_setter.set_args(one);
  // The name goes into the XML attribute and the value becomes the element's text.
  EXPECT_EQ(xml_of(by_setter), std::string(kXmlDecl) + "<attribute name=\"platform\">x86</attribute>\n");
  // A rejected set_args leaves the earlier name in place.
  EXPECT_THROW(by_setter.set_args({{"name", 1}}), TypeMismatchError);
  EXPECT_EQ(by_setter.name(), Value("platform"));
}

TEST(VrekUploadTest, WrittenForms) {
  VrekUpload fresh;
  // Empty status and cmd are still written as empty elements; error is written only once it has a
  // value.
  EXPECT_EQ(xml_of(fresh), std::string(kXmlDecl) + "<post>\n  <status/>\n  <cmd/>\n</post>\n");

  // The unknown key x is dropped; the remaining fields are written as status, cmd, error whatever
  // order they were given in.
  VrekUpload failed(Mapping{{"error", "refused"}, {"cmd", "imp"}, {"status", "failed"}, {"x", 1}});
  EXPECT_EQ(xml_of(failed), std::string(kXmlDecl) +
                                "<post>\n  <status>failed</status>\n  <cmd>imp</cmd>\n"
                                "  <error>refused</error>\n</post>\n");

  // A None error removes its line. bgPost and dnsname are accepted but not written.
  failed.set_args({{"error", Value()}, {"bgPost", true}, {"dnsname", "db"}});
  EXPECT_EQ(xml_of(failed), std::string(kXmlDecl) +
                                "<post>\n  <status>failed</status>\n  <cmd>imp</cmd>\n</post>\n");
}

TEST(VrekUploadTest, SetterChecksBeforeStoring) {
  VrekUpload u(Mapping{{"status", "old"}});
  // The bad cmd fails the whole call, so status keeps "old" and cmd keeps its empty default.
  EXPECT_THROW(u.set_args({{"status", "new"}, {"cmd", 3}}), TypeMismatchError);
  EXPECT_EQ(u.get("status"), Value("old"));
  EXPECT_EQ(u.get("cmd"), Value(""));
  u.set_args({{"cmd", "c"}});
  EXPECT_EQ(u.get("status"), Value("old"));
  EXPECT_EQ(u.get("cmd"), Value("c"));
}

}  // namespace
}  // namespace relvo

// Test-script handler declaration and source-control info.
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "support/element_testing.hpp"
#include "testscript/testscript.hpp"
#include "testscriptinitinfo/hookspec.hpp"
#include "testscriptinitinfo/script/vcx.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;

// The message of the error record; {} is filled with the refused value as shown, such as None for
// a null and 5 for a number.
constexpr const char* kBadType =
    "type of lxhandler in a testscript should be testcase or section. {} is not a valid value";

// Captures the records that reach the report logger from the declaration's logger.
class HookSpecTest : public ::testing::Test {
 protected:
  // The handler is attached to the oxbench.relvo logger for each test and removed again in
  // TearDown, so the logger does not keep it after the test.
  void SetUp() override { Logger::get("oxbench.relvo").add_handler(records_); }
  void TearDown() override { Logger::get("oxbench.relvo").remove_handler(records_); }

  // Runs call, which must throw InvalidOptionError with fault code 104, and then requires exactly
  // one error record from HookSpec's logger whose message names the refused value.
  void expect_refused_with_record(const std::function<void()>& call, const std::string& shown) {
    // Records from earlier calls in the same test are dropped first, so the count of one applies
    // to this call alone.
    records_->records.clear();
    try {
      call();
      // A call that does not throw is reported, but the record checks below still run.
      ADD_FAILURE() << "expected InvalidOptionError for " << shown;
    } catch (const InvalidOptionError& e) {
      EXPECT_EQ(e.faultCode, 104);
      EXPECT_STREQ(e.what(), "Invalid option for a certain field/element");
    }
    ASSERT_EQ(records_->records.size(), 1u) << shown;
    const LogRecord& r = records_->records[0];
    EXPECT_EQ(r.logger, HookSpec::logger_name);
    EXPECT_EQ(r.level, LogLevel::Error);
    EXPECT_EQ(r.message, fmt::format(fmt::runtime(kBadType), shown));
  }

  std::shared_ptr<MemoryLogHandler> records_ = std::make_shared<MemoryLogHandler>();
};

TEST_F(HookSpecTest, WrittenForms) {
  HookSpec fresh;
  // A fresh declaration writes an empty name and empty criteria, and testcase as the default type.
  EXPECT_EQ(xml_of(fresh), std::string(kXmlDecl) +
                               "<lxhandler>\n  <name/>\n  <type>testcase</type>\n  <criteria/>\n"
                               "</lxhandler>\n");
  HookSpec filled;
  // condition and pid are accepted but not written, and the written order stays name, type,
  // criteria whatever the order of the call.
  filled.set_args({{"name", "collect"}, {"criteria", "fail|error"}, {"type", "section"},
                   {"condition", "ignored"}, {"pid", "3"}});
  EXPECT_EQ(xml_of(filled), std::string(kXmlDecl) +
                                "<lxhandler>\n  <name>collect</name>\n  <type>section</type>\n"
                                "  <criteria>fail|error</criteria>\n</lxhandler>\n");
  // A null value removes the name element altogether instead of writing it empty.
  filled.set_args({{"name", Value()}});
  EXPECT_EQ(xml_of(filled), std::string(kXmlDecl) +
                                "<lxhandler>\n  <type>section</type>\n"
                                "  <criteria>fail|error</criteria>\n</lxhandler>\n");
  EXPECT_TRUE(records_->records.empty());
}

TEST_F(HookSpecTest, CapitalisedTypeKeepsNameLogsAndFaults) {
  HookSpec h;
  // The type check is case-sensitive, and the name given in the same refused call is still kept
  // while the type stays testcase.
  expect_refused_with_record([&] { h.set_args({{"name", "n1"}, {"type", "Section"}}); }, "Section");
  EXPECT_EQ(h.get("name"), Value("n1"));
  EXPECT_EQ(h.get("type"), Value("testcase"));
}

TEST_F(HookSpecTest, RefusedTypes) {
  HookSpec h;
  expect_refused_with_record([&] { h.set_args({{"type", Value()}}); }, "None");
  expect_refused_with_record([&] { h.set_args({{"type", "TestCase"}}); }, "TestCase");
  // The constructor refuses a bad type in the same way as the setter, with the same record.
  expect_refused_with_record([] { HookSpec(Mapping{{"type", 5}}); }, "5");
  expect_refused_with_record([] { HookSpec(Mapping{{"type", Value()}}); }, "None");
  EXPECT_EQ(HookSpec(Mapping{{"type", "section"}}).get("type"), Value("section"));
}

TEST_F(HookSpecTest, NonTextValuesFailTheCheckBeforeAnyStore) {
  HookSpec h;
  // A non-text value raises TypeMismatchError and logs nothing, and here the name from the same
  // call is not stored, unlike the capitalised-type case.
  EXPECT_THROW(h.set_args({{"name", "n"}, {"type", 5}}), TypeMismatchError);
  EXPECT_THROW(h.set_args({{"name", 1}}), TypeMismatchError);
  EXPECT_EQ(h.get("name"), Value(""));
  EXPECT_EQ(h.get("type"), Value("testcase"));
  EXPECT_TRUE(records_->records.empty());
}

TEST_F(HookSpecTest, DeclarationsPileUpInTheScriptInitInfo) {
  TestScript script("/tmp/s.log");
  for (int i = 0; i < 2; ++i) {
    auto h = std::make_shared<HookSpec>();
    h->set_args({{"name", "collect"}, {"criteria", "fail"}, {"type", "testcase"}});
    // Both equal declarations are kept, and they are written one after the other as the last
    // children of initinfo.
    script.initinfo()->add_lxhandler(h);
  }
  const std::string one = "  <lxhandler>\n    <name>collect</name>\n    <type>testcase</type>\n"
                          "    <criteria>fail</criteria>\n  </lxhandler>\n";
  const std::string xml = xml_of(*script.initinfo());
  EXPECT_NE(xml.find(one + one + "</initinfo>"), std::string::npos) << xml;
}

TEST(VCXTest, WrittenFormsAndSetter) {
  EXPECT_EQ(xml_of(VCX()), std::string(kXmlDecl) + "<vcx>\n  <root/>\n  <repository/>\n</vcx>\n");
  // A null root leaves the root element out, and the unknown key other is dropped.
  VCX v(Mapping{{"root", Value()}, {"other", 1}});
  EXPECT_EQ(xml_of(v), std::string(kXmlDecl) + "<vcx>\n  <repository/>\n</vcx>\n");
  v.set_args({{"root", ":pserver:cvs:/src"}});
  v.set_args({{"repository", "tests/regress"}});
  EXPECT_EQ(xml_of(v), std::string(kXmlDecl) +
                           "<vcx>\n  <root>:pserver:cvs:/src</root>\n"
                           "  <repository>tests/regress</repository>\n</vcx>\n");
  // A list for repository fails the whole call, so root keeps its earlier value rather than x.
  EXPECT_THROW(v.set_args({{"root", "x"}, {"repository", List{}}}), TypeMismatchError);
  EXPECT_EQ(v.get("root"), Value(":pserver:cvs:/src"));
}

}  // namespace
}  // namespace relvo

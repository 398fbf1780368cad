// Emulated-router boot, run and distributed-section records.
#include <gtest/gtest.h>

#include "infra.hpp"
#include "support/element_testing.hpp"
#include "yxo/wyxo/dzx.hpp"
#include "yxo/yxoboot.hpp"
#include "yxo/yxorun.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;

// Serialized form of an image child whose name and directory are unset, indented as a direct
// child; all three records begin with one, though the boot record places it after host.
constexpr const char* kEmptyImage = "  <image>\n    <name/>\n    <directory/>\n  </image>\n";

// Unset fields serialize as self-closed empty tags, while a fresh log file still carries begin 0
// and size -1 as attributes.
TEST(YXOTest, FreshForms) {
  EXPECT_EQ(xml_of(YXOBoot()), std::string(kXmlDecl) +
                                   "<initinfo>\n  <appid/>\n  <options/>\n  <timeout/>\n  <path/>\n"
                                   "  <host/>\n" + kEmptyImage +
                                   "  <logfile begin=\"0\" size=\"-1\"/>\n</initinfo>\n");
  EXPECT_EQ(xml_of(YXORun()), std::string(kXmlDecl) + "<yxorun>\n" + kEmptyImage +
                                  "  <appid/>\n  <options/>\n  <timeout/>\n  <device/>\n</yxorun>\n");
  EXPECT_EQ(xml_of(DZX()), std::string(kXmlDecl) + "<dzx>\n" + kEmptyImage +
                               "  <options/>\n  <timeout/>\n</dzx>\n");
}

TEST(YXOTest, FilledFormsAndOwnChildren) {
  YXORun run;
  // Setting a field to an empty Value() drops its tag from the output, so device vanishes here,
  // unlike the unset appid and options, which stay as empty tags.
  run.set_field("device", Value());
  run.set_field("timeout", 30);
  run.child_as<Image>("image")->set_args({{"name", "r.bin"}});
  EXPECT_EQ(xml_of(run), std::string(kXmlDecl) +
                             "<yxorun>\n  <image>\n    <name>r.bin</name>\n    <directory/>\n"
                             "  </image>\n  <appid/>\n  <options/>\n  <timeout>30</timeout>\n"
                             "</yxorun>\n");

  // Editing a's image must leave b's output at the fresh form, which shows each record owns its
  // own image child.
  DZX a, b;
  a.child_as<Image>("image")->set_args({{"name", "img"}, {"directory", "/d"}});
  EXPECT_EQ(xml_of(b), std::string(kXmlDecl) + "<dzx>\n" + kEmptyImage +
                           "  <options/>\n  <timeout/>\n</dzx>\n");
  EXPECT_EQ(xml_of(a), std::string(kXmlDecl) +
                           "<dzx>\n  <image>\n    <name>img</name>\n    <directory>/d</directory>\n"
                           "  </image>\n  <options/>\n  <timeout/>\n</dzx>\n");

  // Two fresh boot records hand out different logfile and image elements, so the children are per
  // instance, not shared defaults.
  YXOBoot one, two;
  EXPECT_NE(one.get("logfile").as_element(), two.get("logfile").as_element());
  EXPECT_NE(one.get("image").as_element(), two.get("image").as_element());
}

TEST(YXOTest, FilledBoot) {
  YXOBoot boot;
  boot.set_field("appid", 7);
  boot.set_field("options", "-m 512");
  // An empty Value() removes host from the output the same way device was removed above.
  boot.set_field("host", Value());
  boot.child_as<Image>("image")->set_args({{"name", "r.bin"}, {"directory", "/img"}});
  // Only the base name emu.log of the file path appears as element text; begin and size go into
  // attributes.
  boot.child_as<LogFile>("logfile")->set_args({{"filepath", "/var/log/emu.log"}, {"begin", 10}, {"size", 20}});
  EXPECT_EQ(xml_of(boot), std::string(kXmlDecl) +
                              "<initinfo>\n  <appid>7</appid>\n  <options>-m 512</options>\n"
                              "  <timeout/>\n  <path/>\n  <image>\n    <name>r.bin</name>\n"
                              "    <directory>/img</directory>\n  </image>\n"
                              "  <logfile begin=\"10\" size=\"20\">emu.log</logfile>\n</initinfo>\n");
}

}  // namespace
}  // namespace relvo

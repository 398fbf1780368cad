// Init information as the launcher and the test scripts fill it.
#include <gtest/gtest.h>

#include "initinfo/initinfo.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::FixedTime;
using testutil::xml_without_decl;

// Each known key lands in its own part of the info. The xref mapping's file becomes the path, and
// the id mapping fills the Id child. The logfile mapping fills the log file's attributes, which is
// why begin reads back from get_attrs.
TEST_F(FixedTime, TestInitInfoTakesTheValuesItKnows) {
  InitInfo i;
  i.set_args({{"name", "initinfo_name"},
              {"description", "initinfo_description"},
              {"fwversion", "fw"},
              {"hwversion", "hw"},
              {"swversion", "sw"},
              {"tstversion", "tst"},
              {"interface", "eth"},
              {"platform", "platform"},
              {"pargs", "-v"},
              {"tgx", "unit"},
              {"logfile", Mapping{{"begin", "55"}, {"size", "10"}}},
              {"xref", Mapping{{"file", "/init/info/file"}, {"lone", "30"}}},
              {"id", Mapping{{"variance", "id_variance"}, {"testplan", "id_testplan"}}},
              {"script", "aScript"},
              {"pid", "1"},
              {"clienthost", "h"}});
  EXPECT_EQ(i.name(), Value("initinfo_name"));
  EXPECT_EQ(i.path(), Value("/init/info/file"));
  EXPECT_EQ(i.id()->variance(), Value("id_variance"));
  EXPECT_EQ(i.logfile()->get_attrs()->get("begin"), Value("55"));
  // A path fills the cross-reference's file only while it has none.
  InitInfo j;
  j.set_args({{"path", "/p/script.py"}});
  // The second path is dropped because the first one already filled the cross-reference's file, so
  // "/p/script.py" stays.
  j.set_args({{"path", "/p/other.py"}});
  EXPECT_EQ(j.path(), Value("/p/script.py"));
}

TEST_F(FixedTime, ScriptInitInfoTakesTheScriptAsAMappingOrAName) {
  // The script can be given as a mapping of its fields or as a bare name, and the two calls merge.
  // The name comes from the second call and the version from the first, and path, which is never
  // given, is written as an empty element.
  ScriptInitInfo i;
  i.set_args({{"script", Mapping{{"version", "1.1"}}}, {"pargs", "pargs"}});
  i.set_args({{"script", "aScript"}});
  EXPECT_EQ(xml_without_decl(*i.script()),
            "<script>\n  <name>aScript</name>\n  <path/>\n  <version>1.1</version>\n</script>\n");
  // pargs is kept as a plain field and can be read back through get.
  EXPECT_EQ(i.get("pargs"), Value("pargs"));
}

TEST_F(FixedTime, SuiteInitInfoTakesHostsParamsAndPackages) {
  SuiteInitInfo i;
  i.set_args({{"name", "job1"}, {"jobid", "job1"}, {"submitter", "me"}, {"user", "me"}});
  i.set_args({{"host", "aHost"},
              {"hosts", List{"b", "c"}},
              {"params", Mapping{{"cli", "aCli"},
                                 {"errors", "10"},
                                 {"reason", "aReason"},
                                 {"type", "aReportType"},
                                 {"qmon", Mapping{{"alignment", true}, {"traceback", false}}}}},
              {"pid", "1"}});
  i.zel()->set_args({{"path", "/aPath/"},
                     {"version", "5.3.0"},
                     {"packages", List{List{"aPackage", "1.0"}}}});
  i.zel()->add_packages(List{List{"harnex", "1.2"}});
  // One host plus the two in hosts makes three, written in that order, as the XML check below
  // confirms.
  EXPECT_EQ(i.host_count(), 3u);
  EXPECT_EQ(i.params()->get("cli"), Value("aCli"));
  EXPECT_EQ(i.zel()->get("path"), Value("/aPath/"));
  EXPECT_NE(xml_without_decl(i).find("  <host>aHost</host>\n  <host>b</host>\n  <host>c</host>\n"),
            std::string::npos);
  // A package entry needs both a name and a version, so a one-item list throws. The XML below
  // shows that the failed call added no package.
  EXPECT_ANY_THROW(i.zel()->add_packages(List{List{"only-a-name"}}));
  EXPECT_EQ(xml_without_decl(*i.zel()),
            "<zel>\n  <path>/aPath/</path>\n  <version>5.3.0</version>\n"
            "  <package>\n    <name>aPackage</name>\n    <version>1.0</version>\n  </package>\n"
            "  <package>\n    <name>harnex</name>\n    <version>1.2</version>\n  </package>\n"
            "</zel>\n");
  // errors goes under max, and qmon's booleans go under report as 1 and 0. Fields that were never
  // given are written with their defaults, such as jobs -1 and count_common_result_summary 1.
  EXPECT_EQ(xml_without_decl(*i.params()),
            "<params>\n  <cli>aCli</cli>\n  <rerun>0</rerun>\n  <uniquetid>0</uniquetid>\n"
            "  <max>\n    <errors>10</errors>\n    <jobs>-1</jobs>\n  </max>\n"
            "  <report>\n    <sort>0</sort>\n    <outofrange>0</outofrange>\n"
            "    <uniquesuites>0</uniquesuites>\n"
            "    <count_common_result_summary>1</count_common_result_summary>\n"
            "    <qmon>\n      <alignment>1</alignment>\n      <traceback>0</traceback>\n"
            "    </qmon>\n  </report>\n</params>\n");
}

// Optional children such as vrek, tgx and vcx are written only after set_args has given them a
// value.
TEST_F(FixedTime, OptionalLeavesAppearOnceGiven) {
  InitInfo i;
  i.set_args({{"tgx", "unit1"}, {"id", Mapping{{"vrek", Mapping{{"case", "C1c"}}}}}});
  const std::string xml = xml_without_decl(i);
  EXPECT_NE(xml.find("<vrek>\n      <case>C1c</case>\n    </vrek>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<tgx>\n    <value>unit1</value>\n  </tgx>"), std::string::npos) << xml;
  ScriptInitInfo s;
  s.set_args({{"script", Mapping{{"vcx", Mapping{{"root", "r"}, {"repository", "p"}}}}}});
  EXPECT_NE(xml_without_decl(s).find("<vcx>\n      <root>r</root>\n      <repository>p</repository>"),
            std::string::npos)
      << xml_without_decl(s);
}

// The Id's name is an XML attribute set only through set_name. A name key passed to set_args is
// dropped, while other keys such as md5 still apply.
TEST(IdContainerTest, TheIdNameIsNeverChangedBySetArgs) {
  Id id;
  id.set_name("tc1");
  id.set_args({{"name", "other"}, {"md5", "123123"}});
  EXPECT_EQ(id.name(), Value("tc1"));
  EXPECT_EQ(xml_without_decl(id), "<id name=\"tc1\">\n  <md5>123123</md5>\n</id>\n");
}

}  // namespace
}  // namespace relvo

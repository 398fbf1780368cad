/*
 * Tests the XML helpers built on pugixml. They append elements and attributes, set text, print a
 * tree with its declaration and two-space indents, and escape text. Characters XML cannot carry
 * come out as "#x" followed by hex digits. Output must stay well-formed, which one test checks
 * with xmllint.
 */
#include "core/xml_printer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace relvo {
namespace {

TEST(XmlPrinterTest, WritesTheReportForm) {
  pugi::xml_document doc;
  auto root = append_xml_element(doc, "relvo");
  append_xml_attribute(root, "xmlns", "urn:x");
  // Attributes print in the order they were added, b before a, not sorted.
  append_xml_attribute(root, "b", "2");
  append_xml_attribute(root, "a", "1");
  append_xml_element(root, "empty");
  // An element given empty text prints self-closed, like one with no text. A single space, as in
  // "blank", is kept.
  set_xml_text(append_xml_element(root, "emptytext"), "");
  set_xml_text(append_xml_element(root, "name"), "it's fine");
  auto inner = append_xml_element(root, "inner");
  set_xml_text(append_xml_element(inner, "line"), "12");
  append_xml_element(append_xml_element(inner, "deeper"), "leaf");
  set_xml_text(append_xml_element(root, "blank"), " ");

  const char* expected =
      "<?xml version=\"1.0\" ?>\n"
      "<relvo xmlns=\"urn:x\" b=\"2\" a=\"1\">\n"
      "  <empty/>\n"
      "  <emptytext/>\n"
      "  <name>it's fine</name>\n"
      "  <inner>\n"
      "    <line>12</line>\n"
      "    <deeper>\n"
      "      <leaf/>\n"
      "    </deeper>\n"
      "  </inner>\n"
      "  <blank> </blank>\n"
      "</relvo>\n";
  EXPECT_EQ(print_xml(doc), expected);
  EXPECT_EQ(print_xml(root), expected);
  // Printing a subtree starts a new document at indent zero, with the declaration.
  EXPECT_EQ(print_xml(root.child("inner").child("deeper")),
            "<?xml version=\"1.0\" ?>\n<deeper>\n  <leaf/>\n</deeper>\n");
}

TEST(XmlPrinterTest, EscapesAndNormalisesTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"say \"hi\" it's", "say &quot;hi&quot; it's"},
      {"one\r\ntwo\rthree\nfour", "one\ntwo\nthree\nfour"},
      {"\r\r\n", "\n\n"},
      {"tab\there", "tab\there"},
      {"esc\x1b[0m", "esc#x1B[0m"},
      {std::string("nul\0x", 5), "nul#x00x"},
      {"\x01\x08\x0b\x0c\x1f", "#x01#x08#x0B#x0C#x1F"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff byte", "bad #xFF byte"},
      {"cut \xe2\x82", "cut #xE2#x82"},
      {"overlong \xc0\xaf", "overlong #xC0#xAF"},
      {"surrogate \xed\xa0\x80", "surrogate #xED#xA0#x80"},
      {"nonchar \xef\xbf\xbe", "nonchar #xFFFE"},
      {"del \x7f ok", "del \x7f ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_xml_text(c.in), c.out) << c.in;
}

TEST(XmlPrinterTest, EscapesAttributesLikeTexts) {
  pugi::xml_document doc;
  auto e = append_xml_element(doc, "e");
  append_xml_attribute(e, "v", "a\"b&<\r\n\x1b");
  // The CR LF inside the attribute becomes a plain newline, just as in text.
  EXPECT_EQ(print_xml(doc), "<?xml version=\"1.0\" ?>\n<e v=\"a&quot;b&amp;&lt;\n#x1B\"/>\n");
}

TEST(XmlPrinterTest, MixedContentPutsTextOnItsOwnLine) {
  pugi::xml_document doc;
  auto e = append_xml_element(doc, "e");
  set_xml_text(e, "t");
  append_xml_element(e, "c");
  // When an element holds both text and a child, the text goes on its own indented line.
  EXPECT_EQ(print_xml(doc), "<?xml version=\"1.0\" ?>\n<e>\n  t\n  <c/>\n</e>\n");
}

TEST(XmlPrinterTest, DeepTreesDoNotExhaustTheStack) {
  pugi::xml_document doc;
  pugi::xml_node n = append_xml_element(doc, "d");
  const int depth = 3000;
  for (int i = 1; i < depth; ++i) n = append_xml_element(n, "d");
  std::string out = print_xml(doc);
  // The innermost element sits 2999 levels down, so it has 5998 spaces of indent.
  std::string innermost = std::string(2 * (depth - 1), ' ') + "<d/>\n";
  std::size_t at = out.find('/');  // the first slash closes the innermost element
  ASSERT_NE(at, std::string::npos);
  // In "<d/>\n" the slash is followed by two more characters, so the innermost line ends at at +
  // 3.
  EXPECT_EQ(out.substr(at + 3 - innermost.size(), innermost.size()), innermost);
  EXPECT_EQ(out.substr(out.size() - 5), "</d>\n");
}

TEST(XmlPrinterTest, HostileTextStaysWellFormed) {
  pugi::xml_document doc;
  auto root = append_xml_element(doc, "relvo");
  append_xml_attribute(root, "name", "x & \"y\" <z> \r\n \x1b \xff");
  set_xml_text(append_xml_element(root, "name"), "Tom & \"Jerry\" <b>\r\nline2\x1b[31m\xc3");
  std::string text = print_xml(doc);

  // The process id in the file name keeps test programs running at the same time from sharing a
  // file.
  std::string path = ::testing::TempDir() + "hostile_" + std::to_string(::getpid()) + ".xml";
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  // xmllint --noout prints nothing for a good file and exits 0 only when the file is well-formed.
  std::string cmd = "xmllint --noout '" + path + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0) << text;
  // The trailing \xc3 is a lead byte with nothing after it, so it becomes #xC3.
  EXPECT_NE(text.find("<name>Tom &amp; &quot;Jerry&quot; &lt;b&gt;\nline2#x1B[31m#xC3</name>"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace relvo

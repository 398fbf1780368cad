// The look at a call's XML before parsing: document types and deep nesting.
#include <gtest/gtest.h>

#include "conductor/xml_call_guard.hpp"

namespace relvo {
namespace {

// Builds `levels` opening tags, then as many closing ones; nested(2) is "<a><a></a></a>". A
// self-closing open with an empty close gives siblings, not depth.
std::string nested(std::size_t levels, const std::string& open = "<a>", const std::string& close = "</a>") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(XmlCallGuard, AcceptsOrdinaryCallsAndRefusesWhatTheParserCannotBear) {
  struct Case {
    std::string xml;
    bool accepted;
  };
  const std::string call =
      "<?xml version=\"1.0\"?><methodCall><methodName>set_mode</methodName><params><param><value><struct>"
      "<member><name>mode</name><value><string>a &lt; b</string></value></member></struct></value></param>"
      "</params></methodCall>";
  // Markup inside comments, CDATA and quoted attributes must not count. Depth kMaxCallXmlDepth
  // passes and one more fails. Any DOCTYPE or ENTITY is refused, in either case, while empty or
  // malformed text passes to the parser.
  const Case cases[] = {
      {call, true},
      {"<!-- <!DOCTYPE x> -->" + call, true},
      {"<a><![CDATA[<!DOCTYPE <b><b><b>]]></a>", true},
      {"<a><b/><b/><c x='/>' y=\"<\"/></a>", true},
      {nested(10, "<value/>", ""), true},
      {nested(10000, "<a/>", ""), true},  // siblings, not nesting
      {nested(kMaxCallXmlDepth), true},
      {nested(kMaxCallXmlDepth + 1), false},
      {nested(kMaxCallXmlDepth + 1, "<a x='>'>"), false},
      {nested(kMaxCallXmlDepth + 1, "<a x='/>'>"), false},
      {nested(100000, "<value><array><data>", "</data></array></value>"), false},
      {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY l0 \"lol\">]>" + call, false},
      {"<!doctype m>" + call, false},
      {"<methodCall><!ENTITY x 'y'>", false},
      {"", true},
      {"<a", true},  // malformed: left to the parser
  };
  // An empty result means accepted; any text is the reason for refusal. Only the first 120
  // characters are printed because some inputs are very long.
  for (const Case& k : cases) EXPECT_EQ(check_call_xml(k.xml).empty(), k.accepted) << k.xml.substr(0, 120);
}

}  // namespace
}  // namespace relvo

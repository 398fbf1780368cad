/*
 * Checks that to_xmlrpc and from_xmlrpc turn relvo Values into xmlrpc-c values and back without
 * loss. round_trip sends a value through xmlrpc-c's own call encoder and parser, so every check
 * also passes through the real XML wire form. Some tests inspect that XML text directly, one feeds
 * hand-written wire XML to the parser, and one checks that text which is not valid UTF-8 makes
 * to_xmlrpc throw.
 */
#include <gtest/gtest.h>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/xml.hpp>

#include "core/clock.hpp"
#include "core/xmlrpc_value.hpp"

namespace relvo {
namespace {

// Encodes the value as a call parameter with xmlrpc-c's own encoder and decodes it again.
Value round_trip(const Value& v, std::string* xml_out = nullptr) {
  // The value travels as the only parameter of a call named "m", so back[0] below is that
  // parameter after parsing.
  xmlrpc_c::paramList params;
  params.add(to_xmlrpc(v));
  std::string xml;
  xmlrpc_c::xml::generateCall("m", params, &xml);
  // The XML is copied out only when the caller asks for it, so tests can inspect the wire text.
  if (xml_out) *xml_out = xml;
  std::string name;
  xmlrpc_c::paramList back;
  xmlrpc_c::xml::parseCall(xml, &name, &back);
  return from_xmlrpc(back[0]);
}

// Covers none, both booleans, a small and a 64-bit integer, a real, text with XML-special
// characters, empty text, a datetime with microseconds, binary bytes, empty and nested lists, and
// empty and nested mappings.
TEST(XmlrpcValueTest, RoundTripsEveryKind) {
  Mapping inner{{"z", 1}, {"a", Value()}, {"m", List{Value(true), Value(2.5)}}};
  std::vector<Value> values = {
      Value(),
      Value(true),
      Value(false),
      Value(-7),
      Value(std::int64_t{1} << 40),
      Value(0.1),
      Value("text with <&> and 'quotes'"),
      Value(""),
      Value(make_datetime(2026, 12, 14, 12, 0, 5, 123456)),
      Value(Bytes{std::string("\x00\x01\xff", 3)}),
      Value(List{}),
      Value(List{Value(1), Value("a"), Value(), Value(List{Value(2)})}),
      Value(Mapping{}),
      Value(Mapping{{"zeta", 1}, {"alpha", Value()}, {"mid", Value(inner)}}),
  };
  for (const Value& v : values) {
    Value back = round_trip(v);
    // The kinds are compared first, so a value that comes back as another kind gets its own
    // failure message.
    EXPECT_EQ(back.kind(), v.kind()) << repr(v);
    EXPECT_EQ(back, v) << repr(v) << " came back as " << repr(back);
  }
}

TEST(XmlrpcValueTest, StructKeyOrderSurvivesBothWays) {
  // The keys are not in alphabetical order at either level, so sorting on either side would change
  // the orders checked below.
  Mapping m{{"zeta", 1}, {"alpha", 2}, {"mid", Value(Mapping{{"y", 1}, {"b", 2}})}};
  std::string xml;
  Value back = round_trip(Value(m), &xml);
  EXPECT_EQ(back.as_mapping().keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(back.as_mapping().at("mid").as_mapping().keys(), (std::vector<std::string>{"y", "b"}));
  // Checking the XML itself shows that the encoder keeps the order; without it, the test could not
  // tell that apart from a decoder that restores it.
  EXPECT_LT(xml.find("zeta"), xml.find("alpha"));
}

// The i8 value does not fit in 32 bits. A value with no type tag decodes as text. The struct
// members are not in alphabetical order.
TEST(XmlrpcValueTest, DecodesWireForms) {
  const std::string xml =
      "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params>"
      "<param><value><i8>9000000000</i8></value></param>"
      "<param><value><nil/></value></param>"
      "<param><value>untyped</value></param>"
      "<param><value><struct><member><name>b</name><value><nil/></value></member>"
      "<member><name>a</name><value><int>1</int></value></member></struct></value></param>"
      "</params></methodCall>";
  std::string name;
  xmlrpc_c::paramList params;
  xmlrpc_c::xml::parseCall(xml, &name, &params);
  EXPECT_EQ(from_xmlrpc(params[0]), Value(std::int64_t{9000000000}));
  EXPECT_TRUE(from_xmlrpc(params[1]).is_none());
  EXPECT_EQ(from_xmlrpc(params[2]), Value("untyped"));
  Value s = from_xmlrpc(params[3]);
  EXPECT_EQ(s.as_mapping().keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(s.as_mapping().at("b").is_none());
}

// 1 << 40 does not fit in 32 bits, so it must be sent as i8, while 5 fits and is sent as i4.
TEST(XmlrpcValueTest, LargeIntegersGoOutAsI8) {
  std::string xml;
  round_trip(Value(std::int64_t{1} << 40), &xml);
  EXPECT_NE(xml.find("<i8>"), std::string::npos);
  round_trip(Value(5), &xml);
  EXPECT_NE(xml.find("<i4>5</i4>"), std::string::npos);
}

// xmlrpc-c refuses texts that are not valid UTF-8; the conversion raises and
// releases whatever it had built around the bad text (the sanitizer build
// reports a leak otherwise).
TEST(XmlrpcValueTest, InvalidTextRaisesWithoutLeaking) {
  const Value bad("a\xff");
  const Value values[] = {
      bad,
      Value(List{Value("ok"), bad}),
      Value(Mapping{{"k", bad}}),
      Value(Mapping{{"a\xff", 1}}),
      Value(Mapping{{"outer", List{Value(1), Value(Mapping{{"inner", bad}})}}}),
  };
  // The bad text appears at the top level, in a list item, as a mapping value, as a mapping key,
  // and three levels down, so partly built lists and structs are abandoned at each depth.
  for (const Value& v : values) EXPECT_THROW(to_xmlrpc(v), std::runtime_error) << repr(v);
}

}  // namespace
}  // namespace relvo

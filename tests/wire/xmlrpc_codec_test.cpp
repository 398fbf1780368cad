// The XML-RPC codec in process: call bodies read into Values or refused with
// a clear fault, and answers written in the form peers expect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "wire/xmlrpc_codec.hpp"

namespace relvo::wire {
namespace {

// Wraps one value's inner XML in a call to method m with a single parameter, so each case differs
// only in the value. The declaration is 21 characters long; the substr(21) calls below cut it off
// to put another declaration or a DOCTYPE in its place.
std::string call_with(const std::string& value_xml) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>m</methodName><params><param><value>" + value_xml +
         "</value></param></params></methodCall>";
}

// Concatenates n copies; reserving first avoids regrowth for the bodies of 200000 levels.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a chain of single-item arrays with inner at the bottom; nested_arrays(2) gives
// <array><data><value><array><data><value>1</value></data></array></value></data></array>.
std::string nested_arrays(std::size_t levels, const std::string& inner = "1") {
  return repeat("<array><data><value>", levels) + inner + repeat("</value></data></array>", levels);
}

// UTF-8 text (ASCII and BMP only) as UTF-16, little or big endian, with a byte order mark.
std::string utf16(const std::string& ascii_or_bmp, bool little) {
  // Starts with the two-byte order mark in the requested byte order.
  std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (std::size_t i = 0; i < ascii_or_bmp.size();) {
    auto b = static_cast<unsigned char>(ascii_or_bmp[i]);
    unsigned cp = b;
    std::size_t n = 1;
    // Lead bytes from 0xE0 begin a three-byte sequence whose bits are taken 4+6+6, lead bytes from
    // 0xC0 a two-byte one taken 5+6. Any lower byte is copied as a one-byte code point.
    if (b >= 0xE0) {
      cp = (b & 0x0F) << 12 | (ascii_or_bmp[i + 1] & 0x3F) << 6 | (ascii_or_bmp[i + 2] & 0x3F);
      n = 3;
    } else if (b >= 0xC0) {
      cp = (b & 0x1F) << 6 | (ascii_or_bmp[i + 1] & 0x3F);
      n = 2;
    }
    // Each code point becomes a single 16-bit unit, written low byte first for little endian and
    // high byte first otherwise.
    char lo = static_cast<char>(cp & 0xFF), hi = static_cast<char>(cp >> 8);
    out += little ? lo : hi;
    out += little ? hi : lo;
    i += n;
  }
  return out;
}

// A body that must parse and the single parameter it must yield. Both value and kind are checked,
// so a case passes only with the expected kind too.
struct Accepted {
  std::string name;
  std::string body;
  Value expected;
};

TEST(ParseCall, ValuesOfEveryKind) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes in UTF-8
  // Untyped content is a string kept with its spaces, while text beside a typed element is
  // dropped. Raw CR and CRLF become \n, but an escaped &#13; survives as \r. A repeated struct
  // name keeps its first place with its last value. Seven fractional digits are cut to six, so
  // .1234567 gives 123456 microseconds. A body declared ISO-8859-1 comes out as UTF-8.
  const std::vector<Accepted> cases = {
      {"int", call_with("<int>42</int>"), Value(42)},
      {"i4 with sign", call_with("<i4>+7</i4>"), Value(7)},
      {"i4 lowest", call_with("<i4>-2147483648</i4>"), Value(-2147483648LL)},
      {"i8", call_with("<i8>-9223372036854775808</i8>"), Value(std::numeric_limits<std::int64_t>::min())},
      {"ex:i8", call_with("<ex:i8>9000000000</ex:i8>"), Value(9000000000LL)},
      {"boolean", call_with("<boolean>1</boolean>"), Value(true)},
      {"double", call_with("<double>-1.5</double>"), Value(-1.5)},
      {"double forms", call_with("<double>.5</double>"), Value(0.5)},
      {"double exponent", call_with("<double>1e5</double>"), Value(100000.0)},
      {"string", call_with("<string>a b</string>"), Value("a b")},
      {"empty string", call_with("<string/>"), Value("")},
      {"untyped", call_with("  hello  "), Value("  hello  ")},
      {"untyped empty", call_with(""), Value("")},
      {"blank string kept", call_with("<string>  </string>"), Value("  ")},
      {"references", call_with("<string>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</string>"), Value("<&>\"'AB")},
      {"CDATA kept as is", call_with("<string><![CDATA[<x>&amp;]]></string>"), Value("<x>&amp;")},
      {"four-byte UTF-8", call_with("<string>a" + emoji + "b</string>"), Value("a" + emoji + "b")},
      {"four-byte reference", call_with("<string>&#x1F600;</string>"), Value(emoji)},
      {"line ends", call_with("a\r\nb\rc&#13;d"), Value("a\nb\nc\rd")},
      // Python's xmlrpc.client sends control characters as they are.
      {"raw control characters", call_with("<string>a\x01\x1b\x7fz</string>"), Value("a\x01\x1b\x7fz")},
      {"comment and pi ignored", call_with("<string>a<!-- x --><?p?>b</string>"), Value("ab")},
      {"text beside a typed value ignored", call_with(" x <string>y</string> "), Value("y")},
      {"nil", call_with("<nil/>"), Value()},
      {"ex:nil", call_with("<ex:nil/>"), Value()},
      {"dateTime", call_with("<dateTime.iso8601>20260102T03:04:05</dateTime.iso8601>"),
       Value(make_datetime(2026, 1, 2, 3, 4, 5))},
      {"dateTime dashes fraction Z", call_with("<dateTime.iso8601>2026-01-02T03:04:05.1234567Z</dateTime.iso8601>"),
       Value(make_datetime(2026, 1, 2, 3, 4, 5, 123456))},
      {"dateTime compact", call_with("<dateTime.iso8601>20240229t030405</dateTime.iso8601>"),
       Value(make_datetime(2024, 2, 29, 3, 4, 5))},
      {"base64", call_with("<base64>aGVs\r\n bG8=</base64>"), Value(Bytes{"hello"})},
      {"base64 two pads", call_with("<base64>aGVsbA==</base64>"), Value(Bytes{"hell"})},
      {"base64 empty", call_with("<base64></base64>"), Value(Bytes{""})},
      {"array", call_with("<array><data><value><i4>1</i4></value><value>x</value><value><array><data/></array>"
                          "</value></data></array>"),
       Value(List{1, "x", List{}})},
      {"struct keeps wire order",
       call_with("<struct><member><name>b</name><value>1</value></member>\n<member><value>2</value><name>a</name>"
                 "</member></struct>"),
       Value(Mapping{{"b", "1"}, {"a", "2"}})},
      {"struct repeated name: first place, last value",
       call_with("<struct><member><name>a</name><value>1</value></member><member><name>b</name><value>2</value>"
                 "</member><member><name>a</name><value>3</value></member></struct>"),
       Value(Mapping{{"a", "3"}, {"b", "2"}})},
      {"member name kept exactly", call_with("<struct><member><name> a </name><value/></member></struct>"),
       Value(Mapping{{" a ", ""}})},
      {"63 nested arrays", call_with(nested_arrays(63)),
       [] {
         // Builds the expected value from the inside out, matching nested_arrays(63); one more
         // level is refused in the refusal cases.
         Value v("1");
         for (int i = 0; i < 63; ++i) v = Value(List{std::move(v)});
         return v;
       }()},
      {"ISO-8859-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><methodCall><methodName>m</methodName><params><param>"
       "<value>caf\xE9</value></param></params></methodCall>",
       Value("caf\xC3\xA9")},
  };
  for (const Accepted& k : cases) {
    SCOPED_TRACE(k.name);
    MethodCall call;
    // ASSERT inside the loop ends the whole test at the first case that throws, and SCOPED_TRACE
    // names that case. Only the first 200 bytes of the body are printed.
    ASSERT_NO_THROW(call = parse_call(k.body)) << k.body.substr(0, 200);
    EXPECT_EQ(call.method, "m");
    ASSERT_EQ(call.params.size(), 1u);
    EXPECT_EQ(call.params[0], k.expected) << repr(call.params[0]);
    EXPECT_EQ(call.params[0].kind(), k.expected.kind()) << repr(call.params[0]);
  }
}

TEST(ParseCall, CallShapes) {
  MethodCall c = parse_call("<methodCall><methodName>test_connection</methodName></methodCall>");
  EXPECT_EQ(c.method, "test_connection");
  EXPECT_TRUE(c.params.empty());
  // Order inside methodCall is not fixed: params may come before methodName. The name keeps its
  // surrounding spaces, and an empty <value/> gives an empty string.
  c = parse_call("<methodCall><params><param><value><i4>1</i4></value></param><param><value/></param></params>"
                 "<methodName> x </methodName></methodCall>");
  EXPECT_EQ(c.method, " x ");
  EXPECT_EQ(c.params, (List{1, ""}));
  // Python's client: declaration, line breaks between elements, nil in a struct.
  c = parse_call(
      "<?xml version='1.0'?>\n<methodCall>\n<methodName>set_mode</methodName>\n<params>\n<param>\n<value><struct>\n"
      "<member>\n<name>mode</name>\n<value><string>strict</string></value>\n</member>\n<member>\n<name>pid</name>\n"
      "<value><nil/></value></member>\n</struct></value>\n</param>\n</params>\n</methodCall>\n");
  EXPECT_EQ(c.method, "set_mode");
  ASSERT_EQ(c.params.size(), 1u);
  // Struct keys keep wire order, and nil inside a struct gives None.
  EXPECT_EQ(c.params[0].as_mapping().keys(), (std::vector<std::string>{"mode", "pid"}));
  EXPECT_TRUE(c.params[0].as_mapping().at("pid").is_none());
}

TEST(ParseCall, WideEncodingsAreDecoded) {
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><methodCall><methodName>m</methodName>"
                           "<params><param><value>caf\xC3\xA9 \xE2\x82\xAC</value></param></params></methodCall>";
  for (bool little : {true, false}) {
    // Both byte orders must decode to the same UTF-8 text, including its two- and three-byte
    // characters.
    MethodCall c = parse_call(utf16(body, little));
    ASSERT_EQ(c.params.size(), 1u);
    EXPECT_EQ(c.params[0], Value("caf\xC3\xA9 \xE2\x82\xAC"));
  }
}

// A body that must be refused, with a piece of text its fault message must contain.
struct Refused {
  std::string name;
  std::string body;
  std::string fault_part;
};

TEST(ParseCall, RefusedWithAClearFault) {
  // Entity b stands for 100 references to a, and a is 100 characters. The expected fault is the
  // same as for a plain DOCTYPE.
  const std::string bomb_entities = "<!ENTITY a \"" + repeat("x", 100) + "\"><!ENTITY b \"" + repeat("&a;", 100) + "\">";
  // Refusals range from raw bytes to values: malformed XML, undefined entities, invalid characters
  // and encodings, wrong element shapes, int and i8 range limits, and bad numbers, dates and
  // Base64. Nesting from 64 levels up is refused too. 200000 plain nested elements fail on the
  // unknown outer type, not on depth.
  const std::vector<Refused> cases = {
      {"empty body", "", "No document element"},
      {"malformed", "<methodCall><methodName>x", "Call is not valid XML"},
      {"not a call", "<methodResponse/>", "should be a <methodCall> element.  Instead, we have a <methodResponse>"},
      {"junk after the call", "<methodCall><methodName>m</methodName></methodCall><x/>", "Junk after"},
      {"doctype", "<!DOCTYPE m><methodCall><methodName>m</methodName></methodCall>", "Document type declarations"},
      {"entity bomb", "<?xml version=\"1.0\"?><!DOCTYPE m [" + bomb_entities + "]>" + call_with("&b;").substr(21),
       "Document type declarations"},
      {"entity bomb in UTF-16",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE m [" + bomb_entities + "]>" +
                 call_with("<string>&b;</string>").substr(21),
             true),
       "Document type declarations"},
      {"undefined entity", call_with("x&b;y"), "Undefined entity: '&b;'"},
      {"bare ampersand", call_with("a & b"), "not valid XML"},
      {"control character in the method name", "<methodCall><methodName>a\x01b</methodName></methodCall>",
       "not valid UTF-8 or holds a character XML does not allow"},
      {"control character reference", call_with("a&#1;z"), "Reference to an invalid character: '&#1;'"},
      {"surrogate reference", call_with("&#xD800;"), "Reference to an invalid character"},
      {"reference beyond Unicode", call_with("&#x110000;"), "Reference to an invalid character"},
      {"invalid UTF-8", call_with("caf\xE9"), "not valid UTF-8"},
      {"NUL byte", call_with(std::string("a\0b", 3)), "Call is not valid XML"},
      {"NUL character in UTF-16", utf16(call_with(std::string("a\0b", 3)), true), "Call is not valid XML"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>" + call_with("x").substr(21),
       "The encoding 'KOI8-R' is not supported"},
      {"no method name", "<methodCall><params/></methodCall>", "Expected <methodCall> to have child <methodName>"},
      {"two method names", "<methodCall><methodName>a</methodName><methodName>b</methodName></methodCall>",
       "extraneous children"},
      {"method name with an element", "<methodCall><methodName>a<b/></methodName></methodCall>",
       "A <methodName> element should not have children"},
      {"params of other things", "<methodCall><methodName>a</methodName><params><x/></params></methodCall>",
       "Expected element of type <param>, found <x>"},
      {"empty param", "<methodCall><methodName>a</methodName><params><param/></params></methodCall>",
       "Expected <param> to have 1 children, found 0"},
      {"two typed values", call_with("<i4>1</i4><i4>2</i4>"), "<value> has 2 child elements"},
      {"unknown type", call_with("<float>1</float>"), "Unknown value type -- XML element is named <float>"},
      {"element in a string", call_with("<string>a<b/></string>"), "A <string> element should not have children"},
      {"int empty", call_with("<int></int>"), "<int> XML element content is empty"},
      {"int blank", call_with("<int> 1</int>"), "<int> content ' 1' starts with white space"},
      {"int junk", call_with("<int>12x</int>"), "<int> value '12x' contains non-numerical junk: 'x'"},
      {"int above", call_with("<int>2147483648</int>"), "above the range allowed by XML-RPC (maximum is 2147483647)"},
      {"int below", call_with("<i4>-2147483649</i4>"), "below the range allowed by XML-RPC (minimum is -2147483648)"},
      {"i8 above", call_with("<i8>9223372036854775808</i8>"), "maximum is 9223372036854775807"},
      {"i8 far above", call_with("<i8>99999999999999999999999</i8>"), "above the range"},
      {"boolean word", call_with("<boolean>true</boolean>"), "must be either '0' or '1'"},
      {"double junk", call_with("<double>1.5x</double>"), "'1.5x' is not a valid floating point number"},
      {"double out of range", call_with("<double>1e999</double>"), "not a valid floating point number"},
      {"dateTime form", call_with("<dateTime.iso8601>20260102T03:04</dateTime.iso8601>"), "not of any form"},
      {"dateTime month", call_with("<dateTime.iso8601>20261302T03:04:05</dateTime.iso8601>"), "Month of year"},
      {"dateTime day", call_with("<dateTime.iso8601>20250229T03:04:05</dateTime.iso8601>"), "Day of month"},
      {"dateTime hour", call_with("<dateTime.iso8601>20260102T24:00:00</dateTime.iso8601>"), "Hour of day"},
      {"base64 character", call_with("<base64>a*bc</base64>"), "not valid Base64"},
      {"base64 padding", call_with("<base64>aGVsbG8</base64>"), "not valid Base64"},
      {"base64 after padding", call_with("<base64>aG=Vs</base64>"), "not valid Base64"},
      {"array without data", call_with("<array/>"), "Only one <data> makes sense"},
      {"data of other things", call_with("<array><data><x/></data></array>"), "Only <value> makes sense"},
      {"member without value", call_with("<struct><member><name>a</name></member></struct>"),
       "<member> element has 1 children"},
      {"member with more", call_with("<struct><member><name>a</name><value/><x/></member></struct>"),
       "<member> element has 3 children"},
      {"64 nested arrays", call_with(nested_arrays(64)), "Nested data structure too deep."},
      {"64 nested structs",
       call_with(repeat("<struct><member><name>a</name><value>", 64) + "1" +
                 repeat("</value></member></struct>", 64)),
       "Nested data structure too deep."},
      {"200000 nested arrays", call_with(nested_arrays(200000)), "Nested data structure too deep."},
      {"200000 nested elements", call_with(repeat("<a>", 200000) + repeat("</a>", 200000)), "Unknown value type"},
  };
  for (const Refused& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      parse_call(k.body);
      ADD_FAILURE() << "accepted";
    } catch (const CallParseError& e) {
      std::string what = e.what();
      // Every fault must start with the common prefix and contain the case's piece.
      EXPECT_TRUE(what.starts_with("Call XML not a proper XML-RPC call.  ")) << what;
      EXPECT_NE(what.find(k.fault_part), std::string::npos) << what;
      // Texts must stay under 400 characters even for bodies of 200000 levels.
      EXPECT_LT(what.size(), 400u) << "fault texts quote a client's text only in part";
    }
  }
}

TEST(ParseCall, CountLimits) {
  // Limits are lowered to 2, so exactly 2 params, members or items pass and a third is refused.
  CallLimits limits;
  limits.max_params = 2;
  limits.max_members = 2;
  limits.max_items = 2;
  auto refused = [&](const std::string& body, const std::string& part) {
    try {
      parse_call(body, limits);
      ADD_FAILURE() << body;
    } catch (const CallParseError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  const std::string param = "<param><value/></param>";
  EXPECT_EQ(parse_call("<methodCall><methodName>m</methodName><params>" + repeat(param, 2) + "</params></methodCall>",
                       limits)
                .params.size(),
            2u);
  refused("<methodCall><methodName>m</methodName><params>" + repeat(param, 3) + "</params></methodCall>",
          "more than 2 parameters");
  auto member = [](const char* n) { return std::string("<member><name>") + n + "</name><value/></member>"; };
  // A repeated name adds no member.
  EXPECT_EQ(parse_call(call_with("<struct>" + member("a") + member("b") + member("a") + "</struct>"), limits)
                .params[0]
                .as_mapping()
                .size(),
            2u);
  // Three distinct names exceed the limit, unlike the repeated name above.
  refused(call_with("<struct>" + member("a") + member("b") + member("c") + "</struct>"), "more than 2 members");
  refused(call_with("<array><data>" + repeat("<value/>", 3) + "</data></array>"), "more than 2 items");
}

TEST(ParseCall, LargeStructKeepsEveryMemberInOrder) {
  const std::size_t n = 40000;  // (bench_wire_codec times 160,000)
  std::string body = "<methodCall><methodName>m</methodName><params><param><value><struct>";
  for (std::size_t i = 0; i < n; ++i)
    body += "<member><name>k" + std::to_string(i) + "</name><value><i4>" + std::to_string(i) + "</i4></value></member>";
  body += "</struct></value></param></params></methodCall>";
  // Each of the 40000 members is checked in order against its key and i4 value, then one is looked
  // up by key.
  MethodCall c = parse_call(body);
  const Mapping& m = c.params.at(0).as_mapping();
  ASSERT_EQ(m.size(), n);
  std::size_t i = 0;
  for (const MappingEntry& e : m) {
    ASSERT_EQ(e.key, "k" + std::to_string(i));
    ASSERT_EQ(e.value, Value(static_cast<long long>(i)));
    ++i;
  }
  EXPECT_EQ(m.at("k12345"), Value(12345));
}

// Each kind has a fixed written form. None is <nil/>. -7 is an <i4> and 2^40 an <i8>. Doubles
// carry no trailing zeros or exponent (3.0 as 3, 1e-7 as 0.0000001). Datetimes show microseconds
// only when nonzero. TimeSpan(5000000) is the string 0:00:05, so its count is in microseconds.
// Bytes are Base64 between line breaks, and the layout lines end in CRLF.
TEST(WriteResponse, TheFormPeersRead) {
  Mapping m;
  m.set("none", Value());
  m.set("t", true);
  m.set("i", -7);
  m.set("big", Value(1LL << 40));
  m.set("r", 1.5);
  m.set("r3", 3.0);
  m.set("tiny", 1e-7);
  m.set("s", "a<b>&c\r\nd\x01" "e\xF0\x9F\x98\x80");
  m.set("dt", Value(make_datetime(2026, 1, 2, 3, 4, 5, 6)));
  m.set("dt0", Value(make_datetime(2026, 1, 2, 3, 4, 5)));
  m.set("span", Value(TimeSpan(5000000)));
  m.set("b", Value(Bytes{"hello"}));
  m.set("l", Value(List{1, List{}}));
  m.set("m", Value(Mapping{}));
  EXPECT_EQ(write_response(Value(m)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n<param><value><struct>\r\n"
            "<member><name>none</name>\r\n<value><nil/></value></member>\r\n"
            "<member><name>t</name>\r\n<value><boolean>1</boolean></value></member>\r\n"
            "<member><name>i</name>\r\n<value><i4>-7</i4></value></member>\r\n"
            "<member><name>big</name>\r\n<value><i8>1099511627776</i8></value></member>\r\n"
            "<member><name>r</name>\r\n<value><double>1.5</double></value></member>\r\n"
            "<member><name>r3</name>\r\n<value><double>3</double></value></member>\r\n"
            "<member><name>tiny</name>\r\n<value><double>0.0000001</double></value></member>\r\n"
            "<member><name>s</name>\r\n<value><string>a&lt;b&gt;&amp;c&#13;\nd#x01e\xF0\x9F\x98\x80</string></value>"
            "</member>\r\n"
            "<member><name>dt</name>\r\n<value><dateTime.iso8601>20260102T03:04:05.000006</dateTime.iso8601></value>"
            "</member>\r\n"
            "<member><name>dt0</name>\r\n<value><dateTime.iso8601>20260102T03:04:05</dateTime.iso8601></value>"
            "</member>\r\n"
            "<member><name>span</name>\r\n<value><string>0:00:05</string></value></member>\r\n"
            "<member><name>b</name>\r\n<value><base64>\r\naGVsbG8=\r\n</base64></value></member>\r\n"
            "<member><name>l</name>\r\n<value><array><data>\r\n<value><i4>1</i4></value>\r\n"
            "<value><array><data>\r\n</data></array></value>\r\n</data></array></value></member>\r\n"
            "<member><name>m</name>\r\n<value><struct>\r\n</struct></value></member>\r\n"
            "</struct></value></param>\r\n</params>\r\n</methodResponse>\r\n");
  // A bare None result is still wrapped in params and param.
  EXPECT_EQ(write_response(Value()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n"
            "<param><value><nil/></value></param>\r\n</params>\r\n</methodResponse>\r\n");
}

TEST(WriteResponse, FaultsAndLongAndDeepValues) {
  // The fault string is escaped like any string, and the code is written as an <i4> beside it.
  EXPECT_EQ(write_fault(111, "In process 1 on h: <x> & y"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<fault>\r\n<value><struct>\r\n"
            "<member><name>faultCode</name>\r\n<value><i4>111</i4></value></member>\r\n"
            "<member><name>faultString</name>\r\n<value><string>In process 1 on h: &lt;x&gt; &amp; y</string></value>"
            "</member>\r\n</struct></value>\r\n</fault>\r\n</methodResponse>\r\n");
  // Base64 in lines of 76 characters.
  std::string b64 = write_response(Value(Bytes{std::string(120, 'x')}));
  // 10 skips the opening tag and its CRLF. 120 bytes encode to 160 characters, so the first line
  // must stop at 76.
  std::size_t first = b64.find("<base64>\r\n") + 10;
  EXPECT_EQ(b64.find("\r\n", first) - first, 76u);
  // Far deeper than any recursion could go.
  const std::size_t levels = 100000;
  Value deep("x");
  for (std::size_t i = 0; i < levels; ++i) {
    List wrap;
    wrap.push_back(std::move(deep));
    deep = Value(std::move(wrap));
  }
  // Each level adds exactly one array wrapper's opening and closing text. The total length is
  // therefore the one-level size plus levels times that.
  const std::size_t per_level =
      std::string("<array><data>\r\n<value>").size() + std::string("</value>\r\n</data></array>").size();
  EXPECT_EQ(write_response(deep).size(), write_response(Value("x")).size() + levels * per_level);
  // Taken apart level by level: the default destruction would recurse once per level.
  while (deep.is_list()) {
    // Moving the only child out before replacing deep frees one level at a time, after its child
    // has already left.
    Value inner = std::move(deep.as_list().front());
    deep = std::move(inner);
  }
}

TEST(WriteCall, ReadsBackEqual) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  Mapping m;
  for (int i = 0; i < 20; ++i) m.set("k" + std::to_string(19 - i), i);
  // Every value must survive write_call then parse_call: 1e300, the smallest subnormal, and text
  // with tabs, CR, CRLF and markup. It also covers a lone newline and datetimes at years 1 and
  // 9999. Bytes hold NUL and 0xFF, containers are empty and nested, one key is empty with a None
  // value, and a mapping has 20 keys from k19 down to k0.
  const List params = {
      Value(),
      true,
      Value(-9000000000LL),
      Value(1e300),
      Value(-0.1),
      Value(5e-324),
      Value(" a\tb\r\nc\rd<&>'\"" + emoji),
      Value("\n"),
      Value(""),
      Value(make_datetime(9999, 12, 31, 23, 59, 59, 999999)),
      Value(make_datetime(1, 1, 1)),
      Value(Bytes{std::string("\0\xff\x01", 3)}),
      Value(List{List{}, Mapping{}, List{Mapping{{"", Value()}}}}),
      Value(m),
  };
  // The method name itself carries a four-byte character and must come back unchanged.
  MethodCall back = parse_call(write_call("name " + emoji, params));
  EXPECT_EQ(back.method, "name " + emoji);
  ASSERT_EQ(back.params.size(), params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(back.params[i], params[i]) << repr(params[i]) << " came back as " << repr(back.params[i]);
    EXPECT_EQ(back.params[i].kind(), params[i].kind()) << repr(params[i]);
  }
  // keys() compares order as well as content, so the descending k19 to k0 order must survive
  // rather than come back sorted.
  EXPECT_EQ(back.params.back().as_mapping().keys(), m.keys());
}

TEST(Clip, CutsAtACharacterBoundary) {
  // clip keeps at most n bytes and adds the dots only when it cut something.
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(clip("abcd", 3), "abc...");
  // With n=2 the two-byte character after a would be split, so only "a" remains.
  EXPECT_EQ(clip("a\xC3\xA9z", 2), "a...");
  // With n=3 the four-byte character does not fit, so nothing remains before the dots.
  EXPECT_EQ(clip("\xF0\x9F\x98\x80z", 3), "...");
}

}  // namespace
}  // namespace relvo::wire

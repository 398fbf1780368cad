// The elements of the report foundation: golden forms of fresh instances and
// the behaviour of their setters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/clock.hpp"
#include "core/pkgutils.hpp"
#include "handlers.hpp"
#include "infra.hpp"
#include "runinfo/runinfo.hpp"
#include "support/element_testing.hpp"
#include "template.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/plainseq.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo {
namespace {

using testutil::kXmlDecl;
using testutil::xml_of;
using testutil::xml_without_decl;

// The element's printed lines without the declaration, indented by `depth` levels.
std::string fragment_of(const DocNode& e, int depth) {
  // Each line of the printed text keeps its newline and gets two spaces per level in front.
  const std::string text = xml_without_decl(e);
  std::string out, pad(2 * depth, ' ');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    out += pad + text.substr(pos, nl - pos + 1);
    pos = nl + 1;
  }
  return out;
}

// Builds times on the date used in the golden texts, at 12:00 plus s seconds and us microseconds.
DateTime noon(int s = 0, int us = 0) { return make_datetime(2026, 12, 14, 12, 0, s, us); }

using ElementsTest = testutil::FixedClockAtNoon<750000>;

// Replaces "{name}" in a golden text by a piece that belongs to another class.
std::string splice(std::string text, const std::string& name, const std::string& piece) {
  // Replaces the placeholder together with its newline, which is the name's length plus three
  // characters ("{runinfo}\n" is 10), so the piece must bring its own trailing newline. Without a
  // match the text comes back unchanged.
  auto at = text.find("{" + name + "}\n");
  return at == std::string::npos ? text : text.replace(at, name.size() + 3, piece);
}

TEST_F(ElementsTest, GoldenFormsOfFreshElements) {
  // RunInfo's own form, indented one level, is spliced into the handler section's golden text
  // rather than restated.
  std::string runinfo = fragment_of(RunInfo(), 1);
  struct Case {
    const char* name;
    std::function<DocNodePtr()> make;
    std::string xml;
  } cases[] = {
      {"LogFile", [] { return std::make_shared<LogFile>(); }, "<logfile begin=\"0\" size=\"-1\"/>\n"},
      {"XRef", [] { return std::make_shared<XRef>(); }, "<xref>\n  <file/>\n  <line/>\n</xref>\n"},
      {"Pause", [] { return std::make_shared<Pause>(); },
       "<pause>\n  <starttime>2026-12-14T12:00:00</starttime>\n  <condition/>\n  <pausefile/>\n"
       "  <stoptime>2026-12-14T12:00:00</stoptime>\n  <runtime>0:00:00</runtime>\n</pause>\n"},
      {"Checkpoint", [] { return std::make_shared<Checkpoint>(); },
       "<checkpoint>\n  <name/>\n  <result/>\n</checkpoint>\n"},
      {"ErrorType", [] { return std::make_shared<ErrorType>(); },
       "<error>\n  <info begin=\"0\" size=\"-1\"/>\n</error>\n"},
      {"Image", [] { return std::make_shared<Image>(); }, "<image>\n  <name/>\n  <directory/>\n</image>\n"},
      {"LXHandler", [] { return std::make_shared<LXHandler>(); },
       "<lxhandler>\n  <starttime>2026-12-14T12:00:00</starttime>\n  <name/>\n  <condition/>\n"
       "  <stoptime>2026-12-14T12:00:00</stoptime>\n  <runtime>0:00:00</runtime>\n</lxhandler>\n"},
      {"InfraHandlerSection", [] { return std::make_shared<InfraHandlerSection>(); },
       splice("<infrahandler>\n  <name>noname</name>\n  <starttime>2026-12-14T12:00:00</starttime>\n"
            "  <stoptime>2026-12-14T12:00:00</stoptime>\n  <runtime>0:00:00</runtime>\n{runinfo}\n"
            "  <initinfo>\n    <logfile begin=\"0\" size=\"-1\"/>\n  </initinfo>\n</infrahandler>\n",
            "runinfo", runinfo)},
      {"InfraHandlerInitInfo", [] { return std::make_shared<InfraHandlerInitInfo>("ignored"); },
       "<initinfo>\n  <logfile begin=\"0\" size=\"-1\"/>\n</initinfo>\n"},
      {"SampleClass", [] { return std::make_shared<SampleClass>(); }, "<sometag/>\n"},
  };
  // Each fresh element must print exactly its golden text after the declaration. Its text form is
  // the class name, except for InfraHandlerSection, which also shows its tag and name.
  for (const auto& c : cases) {
    DocNodePtr e = c.make();
    EXPECT_EQ(xml_of(*e), kXmlDecl + c.xml) << c.name;
    EXPECT_EQ(e->text_form(), c.name == std::string("InfraHandlerSection")
                                  ? "InfraHandlerSection(tag='infrahandler', name='noname')"
                                  : c.name);
  }
  // type_name carries each class's own module path.
  EXPECT_EQ(XRef().type_name(), "<class 'oxbench.relvo.infra.XRef'>");
  EXPECT_EQ(LXHandler().type_name(), "<class 'oxbench.relvo.handlers.LXHandler'>");
  EXPECT_EQ(Pause().ctx_name(), "Pause");
}

// ---------------------------------------------------------------- LogFile

TEST_F(ElementsTest, LogFileArguments) {
  // Offsets may be integers or numeric text. Only the last component of filepath is written, as
  // the element text, and pid does not appear in the output.
  LogFile given("logfile", {{"size", "300"}, {"begin", 200}, {"filepath", "/logs/run.log"}, {"pid", 7}});
  EXPECT_EQ(xml_of(given), std::string(kXmlDecl) + "<logfile begin=\"200\" size=\"300\">run.log</logfile>\n");
  EXPECT_EQ(given.size_offset(), 300);

  // Wrong types and non-numeric offset texts are refused before anything is
  // set; the error names the type of the value given.
  EXPECT_THROW(LogFile("logfile", {{"begin", 1.5}}), TypeMismatchError);
  try {
    LogFile("logfile", {{"size", "ten"}});
    ADD_FAILURE() << "no error";
  } catch (const TypeMismatchError& e) {
    // The message names the expected and the given types and the argument.
    EXPECT_EQ(e.message(), "Expecting <class 'int'>, Got <class 'str'>, for size");
  }

  LogFile lf;
  // Each set_args call updates only the keys it carries, and attributes print as begin then size,
  // whatever order they were given in.
  lf.set_args({{"size", 5}});
  lf.set_args({{"begin", "55"}});
  EXPECT_EQ(lf.get_attrs()->keys(), (std::vector<std::string>{"begin", "size"}));
  EXPECT_EQ(lf.begin(), Value("55"));  // kept as the text it was given
  EXPECT_EQ(lf.begin_offset(), 55);
  struct Bad {
    Mapping args;
  } bad[] = {{{{"begin", "5 5"}}}, {{{"size", ""}}}, {{{"begin", "0x10"}}},
             {{{"size", "99999999999999999999"}}}, {{{"filepath", 3}}}, {{{"begin", 2.0}}}};
  // Each bad input raises ValidationError and leaves begin and size as they were. The cases are an
  // inner space, an empty text, hex, a value beyond int64, a non-text filepath, and a float with
  // no fraction.
  for (const auto& b : bad) {
    EXPECT_THROW(lf.set_args(b.args), ValidationError) << repr(Value(b.args));
    EXPECT_EQ(lf.begin(), Value("55"));
    EXPECT_EQ(lf.size(), Value(5));
  }
  // The text -1 is accepted for size, and only the base name of the new path is written.
  lf.set_args({{"size", "-1"}, {"filepath", "a/b.log"}});
  EXPECT_EQ(xml_of(lf), std::string(kXmlDecl) + "<logfile begin=\"55\" size=\"-1\">b.log</logfile>\n");
}

TEST_F(ElementsTest, SliceOfAHandlerSectionLandsInItsInitInfo) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("handler_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "job.log").string();
  auto write = [&](std::size_t n) { std::ofstream(path, std::ios::app) << std::string(n, 'x'); };

  write(100);
  // The section has no logfile of its own, so its slice lands in the log file under its initinfo.
  InfraHandlerSection s("setupHandler", "prep");
  s.start_logfile(path);
  write(50);
  s.stop_logfile();
  auto lf = s.child_as<InfraHandlerInitInfo>("initinfo")->child_as<LogFile>("logfile");
  // The file held 100 bytes at start and then grew by 50.
  EXPECT_EQ(lf->begin(), Value(100));
  EXPECT_EQ(lf->size(), Value(50));
  EXPECT_EQ(s.get_logfilepath(), path);
  EXPECT_NE(xml_of(s).find("<logfile begin=\"100\" size=\"50\">job.log</logfile>"), std::string::npos);

  // A text begin set by a client is measured as its integer value.
  lf->set_args({{"begin", "120"}});
  s.stop_logfile();
  EXPECT_EQ(lf->begin(), Value("120"));
  // The file now holds 150 bytes, so a begin of 120 gives size 30.
  EXPECT_EQ(lf->size(), Value(30));

  LXHandler h;  // no log file of its own
  h.start_logfile(path);
  h.stop_logfile();
  EXPECT_EQ(h.get_logfilepath(), "");
  std::filesystem::remove_all(dir);
}

// The usual shape of a container's setter: a table, plain fields, a nested element.
class Holder : public DocNode {
 public:
  Holder() {
    set_tag("holder");
    set_field("name", "");
    set_field("xref", std::make_shared<XRef>());
  }
  ArgsDef args_def() const override { return {{"name", 1, Kind::Text}, {"xref", 0, Kind::Mapping}}; }
};

TEST_F(ElementsTest, DefaultSetArgsChecksStoresAndForwards) {
  Holder h;
  auto xref = h.child_as<XRef>("xref");
  // The missing argument is refused before anything is stored, so the nested XRef keeps its empty
  // file.
  EXPECT_THROW(h.set_args({{"xref", Mapping{{"file", "f.py"}}}}), MissingArgError);
  EXPECT_EQ(xref->field("file"), Value(""));
  // A mapping given for a nested element fills that same element, and an unknown key such as extra
  // is dropped.
  h.set_args({{"xref", Mapping{{"file", "f.py"}, {"line", 3}}}, {"name", "n"}, {"extra", 1}});
  EXPECT_EQ(h.child_as<XRef>("xref"), xref);  // filled in place, not replaced
  EXPECT_EQ(xref->field("line"), Value(3));
  EXPECT_EQ(h.field("name"), Value("n"));
  EXPECT_FALSE(h.has_field("extra"));
  // The type error in the nested mapping rejects the whole call, so name does not become m either.
  EXPECT_THROW(h.set_args({{"name", "m"}, {"xref", Mapping{{"line", "x"}}}}), TypeMismatchError);
  EXPECT_EQ(h.field("name"), Value("n"));
}

TEST_F(ElementsTest, LogFileAndXRefTagByPositionOrName) {
  // The tag may come from a tag key in the mapping; without one the default logfile tag is used.
  LogFile info(Mapping{{"tag", "info"}, {"begin", 7}});
  EXPECT_EQ(xml_of(info), std::string(kXmlDecl) + "<info begin=\"7\" size=\"-1\"/>\n");
  EXPECT_EQ(LogFile(Mapping{{"begin", 7}}).get_tag(), "logfile");
  XRef ref(Mapping{{"tag", "srcref"}, {"file", "/a.py"}});
  EXPECT_EQ(xml_of(ref), std::string(kXmlDecl) + "<srcref>\n  <file>/a.py</file>\n  <line/>\n</srcref>\n");
  // Both ways at once, or a tag that is no text, is refused.
  EXPECT_THROW(LogFile("logfile", {{"tag", "info"}}), std::invalid_argument);
  EXPECT_THROW(XRef("xref", {{"tag", "srcref"}}), std::invalid_argument);
  EXPECT_THROW(LogFile(Mapping{{"tag", 3}}), TypeMismatchError);
  EXPECT_THROW(XRef(Mapping{{"tag", Value()}}), TypeMismatchError);
}

// ---------------------------------------------------------------- XRef, Pause, Checkpoint

TEST_F(ElementsTest, XRefStoresOnlyTrueValues) {
  // A none file passed to the constructor removes the file child from the output, while line given
  // as text is kept.
  XRef x("xref", {{"file", Value()}, {"line", "12"}});
  EXPECT_EQ(xml_of(x), std::string(kXmlDecl) + "<xref>\n  <line>12</line>\n</xref>\n");
  EXPECT_EQ(XRef("srcref", {}).get_tag(), "srcref");

  XRef r;
  r.set_args({{"file", "/a/test.py"}, {"line", 0}, {"other", 1.5}});
  // The empty file is skipped, so the earlier path stays, and line becomes 12.
  r.set_args({{"file", ""}, {"line", 12}});
  EXPECT_EQ(xml_of(r),
            std::string(kXmlDecl) + "<xref>\n  <file>/a/test.py</file>\n  <line>12</line>\n</xref>\n");
  // set_args refuses line as text, though the constructor took it, and file keeps its old value.
  EXPECT_THROW(r.set_args({{"file", "/b.py"}, {"line", "13"}}), TypeMismatchError);
  EXPECT_EQ(r.field("file"), Value("/a/test.py"));
}

TEST_F(ElementsTest, PauseStartsOnItsFirstSetArgs) {
  // Construction leaves a Pause unstarted; its first successful set_args starts it.
  Pause p({{"condition", "c0"}});
  clock_->set(noon(3, 250000));
  // A failed call neither starts it nor changes condition.
  EXPECT_THROW(p.set_args({{"condition", "c1"}, {"pausefile", 5}}), TypeMismatchError);
  EXPECT_FALSE(p.isstarted());
  EXPECT_EQ(p.field("condition"), Value("c0"));

  p.set_args({{"condition", Value()}, {"pausefile", "/tmp/pause"}});
  EXPECT_TRUE(p.isstarted());
  // The start is the clock's 12:00:03.25 truncated to whole seconds.
  EXPECT_EQ(p.field("starttime"), Value(noon(3)));
  clock_->set(noon(9));
  // Later calls do not restart it.
  p.set_args({});
  EXPECT_EQ(p.field("starttime"), Value(noon(3)));
  // Never stopped: the stop time and run time of its construction remain.
  EXPECT_EQ(xml_of(p), std::string(kXmlDecl) +
                           "<pause>\n  <starttime>2026-12-14T12:00:03</starttime>\n  <pausefile>/tmp/pause</pausefile>\n"
                           "  <stoptime>2026-12-14T12:00:00</stoptime>\n  <runtime>0:00:00</runtime>\n</pause>\n");
  p.stop();
  // A stop at 12:00:09 against the 12:00:03 start gives 6 seconds.
  EXPECT_EQ(p.field("runtime"), Value(TimeSpan(std::chrono::seconds(6))));
}

TEST_F(ElementsTest, CheckpointKeepsNameAndResult) {
  Checkpoint c({{"name", "cp1"}, {"result", "failed"}, {"pid", 42}, {"clienthost", "h"}});
  // pid and clienthost are accepted but not written, and name survives a call that omits it.
  c.set_args({{"result", "passed"}, {"pid", 42}});
  EXPECT_EQ(xml_of(c),
            std::string(kXmlDecl) +
                "<checkpoint>\n  <name>cp1</name>\n  <result>passed</result>\n</checkpoint>\n");
  EXPECT_THROW(c.set_args({{"name", 1}}), TypeMismatchError);
}

// ---------------------------------------------------------------- ErrorType, Image

TEST_F(ElementsTest, ErrorTypeChecksItsCause) {
  ErrorType e({{"cause", "script"}});
  EXPECT_EQ(e.field("cause"), Value("script"));
  EXPECT_EQ(xml_of(e), xml_of(ErrorType()));
  EXPECT_EQ(e.get_children(), (std::vector<std::string>{"cause", "logfile"}));

  ErrorType odd({{"cause", "weather"}});  // the constructor does not check
  EXPECT_EQ(odd.field("cause"), Value("weather"));
  try {
    // set_args checks cause against its allowed options, and the message lists them.
    odd.set_args({{"cause", "weather"}});
    FAIL();
  } catch (const StrInvalidOptionError& err) {
    EXPECT_NE(std::string(err.what()).find("script, device, info"), std::string::npos) << err.what();
  }
  // A call that carries no cause is refused.
  EXPECT_THROW(odd.set_args({{"directory", "/d"}}), MissingArgError);
  // The type check on directory rejects the whole call, so cause does not become info.
  EXPECT_THROW(odd.set_args({{"cause", "info"}, {"directory", 1}}), TypeMismatchError);
  EXPECT_EQ(odd.field("cause"), Value("weather"));
  EXPECT_TRUE(odd.field("directory").is_none());

  odd.set_args({{"cause", "device"}, {"directory", "/d"}});
  EXPECT_EQ(odd.field("cause"), Value("device"));
  EXPECT_EQ(odd.field("directory"), Value("/d"));
  // A none cause is stored as none, and the XML again matches a fresh ErrorType.
  odd.set_args({{"cause", Value()}});
  EXPECT_TRUE(odd.field("cause").is_none());
  EXPECT_EQ(xml_of(odd), xml_of(ErrorType()));
}

TEST_F(ElementsTest, ImageNeedsAName) {
  Image i({{"name", "boot.img"}});
  EXPECT_EQ(xml_of(i),
            std::string(kXmlDecl) + "<image>\n  <name>boot.img</name>\n  <directory/>\n</image>\n");
  // Every set_args call needs name; the refused call leaves directory empty.
  EXPECT_THROW(i.set_args({{"directory", "/img"}}), MissingArgError);
  EXPECT_EQ(i.field("directory"), Value(""));
  // A none name counts as given and is stored, which removes the name child.
  i.set_args({{"name", Value()}, {"directory", "/img"}});
  EXPECT_EQ(xml_of(i), std::string(kXmlDecl) + "<image>\n  <directory>/img</directory>\n</image>\n");
}

// ---------------------------------------------------------------- handlers

TEST_F(ElementsTest, LXHandlerFieldsAndRunInfo) {
  // An empty or none tag falls back to lxhandler.
  EXPECT_EQ(LXHandler("").get_tag(), "lxhandler");
  EXPECT_EQ(LXHandler(Value()).get_tag(), "lxhandler");
  EXPECT_EQ(LXHandler("myhandler").get_tag(), "myhandler");

  LXHandler h;
  h.set_args({});
  // Unknown keys are ignored whatever their type.
  h.set_args({{"unknown", 1.5}});
  EXPECT_THROW(h.set_args({{"name", "n"}, {"condition", 3}}), TypeMismatchError);
  EXPECT_EQ(h.field("name"), Value(""));
  h.set_args({{"name", Value()}, {"condition", "failed|errored"}});

  clock_->set(noon(2, 600000));
  // The start at 12:00:02.6 prints as 12:00:02. runinfo, though assigned last, is written before
  // stoptime, so its position comes from the class and not from assignment order.
  h.start();
  h.set_field("runinfo", std::make_shared<RunInfo>());
  EXPECT_EQ(xml_of(h), std::string(kXmlDecl) + "<lxhandler>\n  <starttime>2026-12-14T12:00:02</starttime>\n"
                                            "  <condition>failed|errored</condition>\n" +
                           fragment_of(RunInfo(), 1) +
                           "  <stoptime>2026-12-14T12:00:00</stoptime>\n  <runtime>0:00:00</runtime>\n"
                           "</lxhandler>\n");
}

TEST_F(ElementsTest, InfraHandlerSectionNamesAndError) {
  InfraHandlerSection s("prerunHandler", "");
  EXPECT_EQ(s.get_tag(), "prerunHandler");
  // An empty name shows as noname in the text form.
  EXPECT_EQ(s.text_form(), "InfraHandlerSection(tag='prerunHandler', name='noname')");
  EXPECT_EQ(repr(Value(std::make_shared<InfraHandlerSection>("setupHandler"))),
            "InfraHandlerSection(tag='setupHandler', name='noname')");
  // Quotes inside the name are not escaped in the text form.
  EXPECT_EQ(InfraHandlerSection("t", "it's").text_form(), "InfraHandlerSection(tag='t', name='it's')");

  s.set_field("error", "boom");
  auto names = s.get_children();
  // error appears right after starttime, though it was set after construction.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "starttime", "error", "stoptime", "runtime", "runinfo",
                                             "initinfo"}));
  EXPECT_NE(xml_of(s).find("</starttime>\n  <error>boom</error>\n  <stoptime>"), std::string::npos);
}

// ---------------------------------------------------------------- document root and plain list

TEST_F(ElementsTest, RelvoBuildsTheReportRoot) {
  Relvo root;
  // No tree exists before the first generate_dom.
  EXPECT_EQ(root.get_dom(), nullptr);
  auto first = root.generate_dom();
  const std::string ns = Relvo::schema_namespace();
  EXPECT_EQ(print_xml(*first), std::string(kXmlDecl) + "<relvo xmlns=\"" + ns +
                                   "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                   "xmlns:schemaLocation=\"" + ns + ".xsd\">\n" +
                                   fragment_of(TestSuite(), 1) + "</relvo>\n");
  // Each call builds a new tree with the same content, and get_dom returns the latest one.
  auto second = root.generate_dom();
  EXPECT_NE(first, second);
  EXPECT_EQ(print_xml(*first), print_xml(*second));
  EXPECT_EQ(root.get_dom(), second);

  // A replaced suite is written instead of the old one.
  auto suite = std::make_shared<TestSuite>();
  suite->initinfo()->set_args({{"name", "nightly"}});
  root.set_testsuite(suite);
  EXPECT_NE(print_xml(*root.generate_dom()).find("<name>nightly</name>"), std::string::npos);

  // A failing build leaves the last good tree.
  auto good = root.get_dom();
  suite->set_children({"missing"});
  // A children list naming a missing field makes the build throw, and get_dom keeps the previous
  // tree.
  EXPECT_THROW(root.generate_dom(), FieldError);
  EXPECT_EQ(root.get_dom(), good);
}

TEST_F(ElementsTest, HostileTextsStayWellFormed) {
  Relvo root;
  root.testsuite()->initinfo()->set_args({{"name", "a & \"b\" <c>\r\nnext\x1b[0m"}});
  root.testsuite()->attrs().set("title", "x<y & \"z\"\r\n\x1b");
  std::string text = print_xml(*root.generate_dom());
  // Markup characters become entities, CR LF becomes a bare LF, and the escape character is
  // written as #x1B.
  EXPECT_NE(text.find("<name>a &amp; &quot;b&quot; &lt;c&gt;\nnext#x1B[0m</name>"), std::string::npos) << text;

  std::string path = ::testing::TempDir() + "report_" + std::to_string(::getpid()) + ".xml";
  std::ofstream(path, std::ios::binary) << text;
  // xmllint exits with status 0 only when the printed document parses.
  int rc = std::system(("xmllint --noout '" + path + "'").c_str());
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0) << text;
}

TEST_F(ElementsTest, PlainSeqWritesOneElementPerValue) {
  pugi::xml_document doc;
  auto owner = doc.append_child("jobSummary");
  PlainSeq hosts("host", {{"ignored", 1}});
  hosts.generate_dom(owner);
  // The mapping argument is ignored, and an empty sequence writes nothing under its owner.
  EXPECT_EQ(print_xml(doc), std::string(kXmlDecl) + "<jobSummary/>\n");

  hosts.append("a");
  hosts.extend({"b", "a"});
  hosts.extend({});
  // Duplicates are kept, and extending with nothing changes nothing: a, b, a gives 3.
  EXPECT_EQ(hosts.size(), 3u);
  hosts.generate_dom(owner);
  EXPECT_EQ(print_xml(doc), std::string(kXmlDecl) +
                                "<jobSummary>\n  <host>a</host>\n  <host>b</host>\n  <host>a</host>\n</jobSummary>\n");
  // The values live in one field, items.
  EXPECT_EQ(hosts.fields().keys(), (std::vector<std::string>{"items"}));

  // As a field of an element, the values stand in that field's place.
  auto holder = std::make_shared<SampleClass>();
  holder->set_field("first", 1);
  holder->set_field("hosts", std::make_shared<PlainSeq>("host"));
  holder->child_as<PlainSeq>("hosts")->append("h1");
  holder->set_field("last", 2);
  // Inside an element, the sequence's values are written in place of the hosts field, between
  // first and last, with no hosts wrapper.
  EXPECT_EQ(xml_of(*holder), std::string(kXmlDecl) + "<sometag>\n  <first>1</first>\n  <host>h1</host>\n"
                                                   "  <last>2</last>\n</sometag>\n");
}

}  // namespace
}  // namespace relvo

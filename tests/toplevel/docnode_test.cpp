/*
 * Exercises DocNode, the base of report elements, through small subclasses defined here. It covers
 * default names and XML form, the non-owning parent link, the order in which fields become child
 * elements, timing through start and stop, log-file slice measurement, and logging-mode lookup up
 * the parent chain. Most checks serialize an element with xml_of and compare it against exact
 * golden text, so whitespace and the declaration matter. Timing tests install a FixedClock through
 * ScopedClock before building elements, because constructors read the clock through get_time.
 * Log-slice tests share a per-process temporary directory created in SetUp and removed in
 * TearDown.
 */
#include "toplevel/docnode.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/clock.hpp"
#include "core/pkgutils.hpp"
#include "support/element_testing.hpp"

namespace relvo {
namespace {

using testutil::xml_of;

// An element class that sets nothing of its own.
class Bare : public DocNode {};

// A class with the three timing fields, in the usual constructor shape.
class Timed : public DocNode {
 public:
  // Assigning starttime, then stoptime, then runtime fixes their child order in the XML. Both
  // times come from whatever clock is current at construction, so a test that needs known times
  // must install its clock first.
  Timed() {
    set_tag("timed");
    set_field("starttime", get_time());
    set_field("stoptime", get_time());
    set_field("runtime", TimeSpan(0));
  }
};

// With an empty module path, get_type_as_str falls back to the unknown-type text checked in
// BaseDefaultsAndNames.
class NoModule : public DocNode {
 public:
  std::string module_path() const override { return ""; }
};

// Supplies a module path of its own, which shows up in type_name, and a computed description
// property. The property is not stored as a field, but it can be named in a children list or read
// by name.
class Described : public DocNode {
 public:
  Described() {
    set_tag("described");
    set_field("name", "n");
  }
  std::string module_path() const override { return "oxbench.relvo.testscript.stanza"; }
  std::optional<Value> property(std::string_view name) const override {
    if (name == "description") return Value("about " + field("name").as_text());
    return std::nullopt;
  }
};

// The class-level children list is a, b, c, while the constructor sets only a and c. The position
// of b therefore comes from the list and not from the order of assignment.
class Listed : public DocNode {
 public:
  Listed() {
    set_tag("listed");
    set_field("a", 1);
    set_field("c", 3);
  }
  const std::vector<std::string>* class_children() const override {
    // A function-local static, so the returned pointer stays valid after the call returns.
    static const std::vector<std::string> names{"a", "b", "c"};
    return &names;
  }
};

class Leaf : public DocNode {
 public:
  explicit Leaf(std::string tag) { set_tag(std::move(tag)); }
};

// Every timing test uses the same calendar day, so only the clock time and microseconds vary; us
// defaults to zero for whole-second instants.
DateTime at(int h, int m, int s, int us = 0) { return make_datetime(2026, 12, 14, h, m, s, us); }

TEST(DocNodeTest, BaseDefaultsAndNames) {
  auto e = std::make_shared<Bare>();
  // A subclass that sets nothing falls back to the tag notag, no attribute map, no parent, and
  // neither started nor stopped.
  EXPECT_EQ(e->get_tag(), "notag");
  EXPECT_FALSE(e->get_attrs());
  EXPECT_EQ(e->get_parent(), nullptr);
  EXPECT_FALSE(e->isstarted());
  EXPECT_FALSE(e->isstopped());
  // class_name, text_form and ctx_name all give the plain class name, while type_name wraps it
  // with the default module path.
  EXPECT_EQ(e->class_name(), "Bare");
  EXPECT_EQ(e->type_name(), "<class 'oxbench.relvo.Bare'>");
  EXPECT_EQ(e->text_form(), "Bare");
  EXPECT_EQ(e->ctx_name(), "Bare");
  // With no fields and no attributes, the element prints as one empty tag after the XML
  // declaration.
  EXPECT_EQ(xml_of(*e), "<?xml version=\"1.0\" ?>\n<notag/>\n");

  EXPECT_EQ(NoModule().get_type_as_str(), "UnkownDocNode");

  // Values holding elements show them by their text and type forms.
  Value v(std::make_shared<Described>());
  // repr and str of a Value holding an element use the element's text form, also inside a list.
  EXPECT_EQ(repr(v), "Described");
  EXPECT_EQ(str(Value(List{v})), "[Described]");
  EXPECT_EQ(relvo::type_name(v), "<class 'oxbench.relvo.testscript.stanza.Described'>");
}

TEST(DocNodeTest, ParentLinkDoesNotOwn) {
  auto child = std::make_shared<Bare>();
  {
    auto parent = std::make_shared<Leaf>("p");
    // set_parent keeps a weak link, so the parent stays reachable only while some other owner
    // holds it.
    child->set_parent(parent);
    EXPECT_EQ(child->get_parent(), parent);
    EXPECT_EQ(child->parent_as<Leaf>(), parent);
    // parent_as gives null rather than throwing when the parent is of another type.
    EXPECT_EQ(child->parent_as<Timed>(), nullptr);
  }
  // Once the scope's shared pointer is gone, the parent is destroyed and get_parent reports null.
  EXPECT_EQ(child->get_parent(), nullptr);
}

TEST(DocNodeTest, ChildOrderFollowsFirstAssignment) {
  auto e = std::make_shared<Leaf>("elem");
  // Each value kind prints in its own text form: booleans as 0 and 1, dates to whole seconds,
  // spans as H:MM:SS, and mappings in brace form. A none field or an empty list produces no child,
  // and an element list puts its elements inline with no wrapper for the field name.
  e->set_field("text", "");
  e->set_field("zero", 0);
  e->set_field("no", false);
  e->set_field("yes", true);
  e->set_field("nothing", Value());
  e->set_field("real", 0.5);
  e->set_field("when", make_datetime(2024, 3, 1, 9, 15, 7, 250000));
  e->set_field("took", TimeSpan(std::chrono::seconds(65)));
  e->set_field("map", Mapping{});
  e->set_field("filled", Mapping{{"k", "v"}, {"n", 1}});
  e->set_field("items", List{std::make_shared<Leaf>("x"), std::make_shared<Leaf>("y")});
  e->set_field("empty", List{});
  e->set_field("child", std::make_shared<Leaf>("kid"));
  e->set_field("text", "again");          // keeps its place
  e->set_field("_private", "written");    // underscore names are written too
  e->set_field("late", "last");           // first assigned after the others
  // Attributes keep insertion order and print their text forms, so true becomes True and none
  // becomes None, unlike the 1 and the omission used for fields.
  e->attrs().set("begin", 0);
  e->attrs().set("size", -1);
  e->attrs().set("flag", true);
  e->attrs().set("none", Value());

  EXPECT_EQ(xml_of(*e),
            "<?xml version=\"1.0\" ?>\n"
            "<elem begin=\"0\" size=\"-1\" flag=\"True\" none=\"None\">\n"
            "  <text>again</text>\n"
            "  <zero>0</zero>\n"
            "  <no>0</no>\n"
            "  <yes>1</yes>\n"
            "  <real>0.5</real>\n"
            "  <when>2024-03-01T09:15:07</when>\n"
            "  <took>0:01:05</took>\n"
            "  <map>{}</map>\n"
            "  <filled>{'k': 'v', 'n': 1}</filled>\n"
            "  <x/>\n"
            "  <y/>\n"
            "  <kid/>\n"
            "  <_private>written</_private>\n"
            "  <late>last</late>\n"
            "</elem>\n");

  // get_children lists field names in first-assignment order; reassigning text did not move it to
  // the end.
  auto names = e->get_children();
  EXPECT_EQ(names.front(), "text");
  EXPECT_EQ(names.back(), "late");
}

TEST(DocNodeTest, ChildrenListFixesSetAndOrder) {
  auto e = std::make_shared<Listed>();
  e->set_field("b", "second");  // assigned after construction, written second
  // A field missing from the class list is not written at all.
  e->set_field("hidden", "not in the list");
  EXPECT_EQ(xml_of(*e),
            "<?xml version=\"1.0\" ?>\n<listed>\n  <a>1</a>\n  <b>second</b>\n  <c>3</c>\n</listed>\n");

  e->set_children({"c", "a"});  // an element's own list wins over the class's
  EXPECT_EQ(xml_of(*e), "<?xml version=\"1.0\" ?>\n<listed>\n  <c>3</c>\n  <a>1</a>\n</listed>\n");

  // The list is resolved only when writing, so set_children accepts a name that does not exist and
  // the failure comes from xml_of.
  e->set_children({"a", "missing"});
  EXPECT_THROW(xml_of(*e), FieldError);
}

TEST(DocNodeTest, ChildrenListMayNameProperties) {
  auto e = std::make_shared<Described>();
  // Properties resolve by name just as fields do: description is computed from name at write time.
  // read goes through the same lookup and throws FieldError for a name that is neither.
  e->set_children({"description", "name"});
  EXPECT_EQ(xml_of(*e),
            "<?xml version=\"1.0\" ?>\n<described>\n  <description>about n</description>\n  <name>n</name>\n"
            "</described>\n");
  EXPECT_EQ(e->read("description"), Value("about n"));
  EXPECT_THROW(e->read("nope"), FieldError);
}

TEST(DocNodeTest, SimpleElementRunsLeaveItAlone) {
  auto e = std::make_shared<Leaf>("e");
  e->set_field("none", Value());
  e->set_field("n", 7);
  pugi::xml_document doc;
  auto root = doc.append_child("root");
  auto made = e->generate_simple_elt_dom(root, "none");  // a none field, asked directly
  EXPECT_STREQ(made.name(), "none");
  // Asked for directly, a none field still yields its element with empty text; the full run below
  // skips it inside e.
  EXPECT_STREQ(made.text().get(), "");
  EXPECT_THROW(e->generate_simple_elt_dom(root, "missing"), FieldError);
  EXPECT_EQ(std::distance(root.begin(), root.end()), 1);  // nothing appended on failure

  // Running generate_dom twice appends two copies under root. The checks below show the run adds
  // no fields and creates no attribute map on the element.
  e->generate_dom(root);
  e->generate_dom(root);
  EXPECT_EQ(print_xml(root),
            "<?xml version=\"1.0\" ?>\n<root>\n  <none/>\n  <e>\n    <n>7</n>\n  </e>\n  <e>\n    <n>7</n>\n"
            "  </e>\n</root>\n");
  EXPECT_EQ(e->fields().keys(), (std::vector<std::string>{"none", "n"}));
  EXPECT_FALSE(e->get_attrs());
}

TEST(DocNodeTest, UnicodeAttrsAreStringForms) {
  Leaf e("e");
  // With no attribute map at all, the string form is an empty mapping.
  EXPECT_TRUE(e.get_unicode_attrs().empty());
  e.attrs().set("size", -1);
  e.attrs().set("begin", "55");
  // Each value becomes its text form, in the original key order, in a separate mapping.
  Mapping u = e.get_unicode_attrs();
  EXPECT_EQ(u.keys(), (std::vector<std::string>{"size", "begin"}));
  EXPECT_EQ(u.at("size"), Value("-1"));
  EXPECT_EQ(e.get_attrs()->at("size"), Value(-1));  // the element's own map is unchanged
}

TEST(DocNodeTest, DeepTreesFailCleanly) {
  auto root = std::make_shared<Leaf>("d");
  auto node = root;
  // A chain 2500 elements deep, each linked through one field. Generating its DOM is expected to
  // throw runtime_error rather than recurse until the stack runs out.
  for (int i = 0; i < 2500; ++i) {
    auto next = std::make_shared<Leaf>("d");
    node->set_field("next", next);
    node = next;
  }
  pugi::xml_document doc;
  EXPECT_THROW(root->generate_dom(doc), std::runtime_error);
  // Unwind the chain iteratively so its destruction is not deeply recursive.
  node = root;
  // next is taken before the field is cleared, so clearing never destroys the rest of the chain;
  // each earlier node loses its last owner only after its link is gone.
  while (node) {
    auto next = node->child_as<Leaf>("next");
    node->set_field("next", Value());
    node = next;
  }
}

// A client can nest steps to any depth; dropping such a tree must not
// overflow the stack, and parts that something else still holds stay whole.
TEST(DocNodeTest, DroppingAVeryDeepTreeKeepsWhatOthersHold) {
  auto root = std::make_shared<Leaf>("d");
  std::shared_ptr<Leaf> held;
  // A raw pointer walks the chain so that the loop holds no extra owners; only root and held own
  // anything.
  Leaf* node = root.get();
  const int depth = 300000;
  for (int i = 0; i < depth; ++i) {
    auto next = std::make_shared<Leaf>("d");
    // Owned through a field, a list and a mapping in turn.
    if (i % 3 == 0) node->set_field("next", next);
    if (i % 3 == 1) node->set_field("items", List{Value(next)});
    if (i % 3 == 2) node->set_field("extra", Mapping{{"k", next}});
    // depth - 3 is 299997, a multiple of 3, so held is attached to its parent through next. It
    // then owns its successor through items (i % 3 == 1), and that successor owns the last element
    // through extra, which is the single field checked below.
    if (i == depth - 3) held = next;
    node = next.get();
  }
  root.reset();
  // After the rest of the tree is torn down, held must be the only owner left, with its own
  // subtree still attached.
  ASSERT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->get("items").as_list().at(0).as_element()->fields().size(), 1u);
}

// ---------------------------------------------------------------- timing

TEST(DocNodeTimingTest, StartTruncatesStopCountsSeconds) {
  // Runtime counts whole seconds from the truncated start. 12:00:05.2 against 12:00:00 gives 5,
  // and 12:00:01.1 gives 1 although the raw instants are only 0.2 s apart. In the last case
  // 0.999999 s counts as 0.
  struct Case {
    DateTime start, stop;
    std::int64_t seconds;
    const char* start_text;
    const char* stop_text;
  } cases[] = {
      {at(12, 0, 0, 750000), at(12, 0, 5, 200000), 5, "2026-12-14T12:00:00", "2026-12-14T12:00:05"},
      {at(12, 0, 0, 900000), at(12, 0, 1, 100000), 1, "2026-12-14T12:00:00", "2026-12-14T12:00:01"},
      {at(23, 59, 59, 999999), at(23, 59, 59, 999999), 0, "2026-12-14T23:59:59", "2026-12-14T23:59:59"},
  };
  for (const auto& c : cases) {
    // Construction happens at 11:00, so the constructor's times differ from those under test;
    // ScopedClock makes this the clock get_time reads within the iteration.
    auto clock = std::make_shared<FixedClock>(at(11, 0, 0));
    ScopedClock scoped(clock);
    auto e = std::make_shared<Timed>();
    clock->set(c.start);
    e->start();
    EXPECT_EQ(e->field("starttime"), Value(truncate_seconds(c.start)));
    EXPECT_TRUE(e->isstarted());
    clock->set(c.stop);
    e->stop();
    EXPECT_EQ(e->field("stoptime"), Value(c.stop));  // sub-second part kept
    EXPECT_EQ(e->field("runtime"), Value(TimeSpan(std::chrono::seconds(c.seconds))));
    EXPECT_TRUE(e->isstopped());
    // The XML prints stoptime to whole seconds even though the stored value keeps its fraction.
    EXPECT_EQ(xml_of(*e), std::string("<?xml version=\"1.0\" ?>\n<timed>\n  <starttime>") + c.start_text +
                              "</starttime>\n  <stoptime>" + c.stop_text + "</stoptime>\n  <runtime>" +
                              format_timedelta(TimeSpan(std::chrono::seconds(c.seconds))) +
                              "</runtime>\n</timed>\n");
  }
  // Hours are not zero-padded, while minutes and seconds are.
  EXPECT_EQ(format_timedelta(std::chrono::seconds(5)), "0:00:05");
}

TEST(DocNodeTimingTest, StartStopTouchOwnFieldsOnly) {
  auto clock = std::make_shared<FixedClock>(at(12, 0, 0, 500000));
  ScopedClock scoped(clock);

  // An element with none of the timing fields gets no fields from start or stop, yet both flags
  // are still set.
  Bare none;
  none.start();
  none.stop();
  EXPECT_TRUE(none.fields().empty());
  EXPECT_TRUE(none.isstarted());
  EXPECT_TRUE(none.isstopped());

  // Only stoptime exists, so stop writes the full sub-second time and adds neither starttime nor
  // runtime.
  Leaf stop_only("s");
  stop_only.set_field("stoptime", Value());
  stop_only.stop();
  EXPECT_EQ(stop_only.field("stoptime"), Value(at(12, 0, 0, 500000)));
  EXPECT_EQ(stop_only.fields().size(), 1u);

  // With text in runtime and no starttime field, stop leaves runtime as it is and still marks the
  // element stopped.
  Leaf run_only("r");
  run_only.set_field("runtime", "as built");
  run_only.stop();
  EXPECT_EQ(run_only.field("runtime"), Value("as built"));
  EXPECT_TRUE(run_only.isstopped());
}

TEST(DocNodeTimingTest, StopWithoutStartAndRepeatedCalls) {
  auto clock = std::make_shared<FixedClock>(at(12, 0, 0, 800000));
  ScopedClock scoped(clock);
  auto e = std::make_shared<Timed>();  // start time of construction, fraction kept
  clock->set(at(12, 0, 3, 100000));
  // The start's fraction is ignored: 12:00:03.1 against the construction time 12:00:00.8 counts as
  // 3 seconds, not 2.
  e->stop();
  EXPECT_FALSE(e->isstarted());
  EXPECT_TRUE(e->isstopped());
  EXPECT_EQ(e->field("runtime"), Value(TimeSpan(std::chrono::seconds(3))));

  e->start();  // after stop: new start time, stopped flag stays
  // The new start at 12:00:03.1 is truncated to 12:00:03, so the later stop at 12:00:10.05 gives 7
  // seconds.
  EXPECT_EQ(e->field("starttime"), Value(at(12, 0, 3)));
  EXPECT_TRUE(e->isstopped());
  clock->set(at(12, 0, 10, 50000));
  e->stop();
  EXPECT_EQ(e->field("runtime"), Value(TimeSpan(std::chrono::seconds(7))));
}

TEST(DocNodeTimingTest, StopFailsWithoutAStartTime) {
  auto clock = std::make_shared<FixedClock>(at(12, 0, 0));
  ScopedClock scoped(clock);
  Leaf e("e");
  e.set_field("starttime", Value());
  e.set_field("stoptime", Value());
  e.set_field("runtime", Value());
  // stop writes stoptime before computing runtime. When the none starttime makes that step throw,
  // stoptime is already set, runtime stays none, and the stopped flag is not raised.
  EXPECT_THROW(e.stop(), ValueKindError);
  EXPECT_EQ(e.field("stoptime"), Value(at(12, 0, 0)));
  EXPECT_TRUE(e.field("runtime").is_none());
  EXPECT_FALSE(e.isstopped());
}

TEST(DocNodeTimingTest, OrdersByStartTime) {
  auto clock = std::make_shared<FixedClock>(at(12, 0, 0));
  ScopedClock scoped(clock);
  auto a = std::make_shared<Timed>();
  auto b = std::make_shared<Timed>();
  // Both were built at the same instant, and neither orders before the other, so the comparison is
  // strict.
  EXPECT_FALSE(a->orders_before(*b));
  EXPECT_FALSE(b->orders_before(*a));
  clock->set(at(12, 0, 1));
  // b now starts at 12:00:01, and c is built at 11:00, so the sorted order is c, a, b.
  b->start();
  clock->set(at(11, 0, 0));
  auto c = std::make_shared<Timed>();
  std::vector<DocNodePtr> v{b, a, c};
  std::sort(v.begin(), v.end(), ByStartTime{});
  EXPECT_EQ(v, (std::vector<DocNodePtr>{c, a, b}));
  // Comparing with an element that has no starttime throws FieldError instead of giving an order.
  EXPECT_THROW(a->orders_before(Bare()), FieldError);
}

// ---------------------------------------------------------------- log-file slices

// A stand-in for the log-file element: a tag, `begin`/`size` attributes and a path.
class Slice : public DocNode {
 public:
  Slice() {
    set_tag("logfile");
    attrs().set("begin", 0);
    attrs().set("size", -1);
    set_field("filepath", "");
  }
};

// Holds its log file directly in its logfile field.
class WithLog : public DocNode {
 public:
  WithLog() { set_field("logfile", std::make_shared<Slice>()); }
};

// Keeps its log file one level down, in the logfile field of an initinfo child.
class WithInit : public DocNode {
 public:
  WithInit() {
    auto init = std::make_shared<Leaf>("initinfo");
    init->set_field("logfile", std::make_shared<Slice>());
    set_field("initinfo", init);
  }
};

class LogSliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes from sharing files.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("slices_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "run.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void append(std::size_t n) {
    // Binary append grows the file by exactly n bytes, which the size checks rely on.
    std::ofstream f(path_, std::ios::app | std::ios::binary);
    f << std::string(n, 'x');
  }
  // Returns the begin and size attributes of the element's log file; get_logfile must find one.
  static std::pair<Value, Value> slice(const DocNode& e) {
    auto lf = e.get_logfile();
    return {lf->get_attrs()->at("begin"), lf->get_attrs()->at("size")};
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(LogSliceTest, MeasuresTheGrowthOfTheFile) {
  append(100);
  WithLog e;
  // start_logfile records the path and takes the file's current size as begin; size stays -1 until
  // stop.
  e.start_logfile(path_);
  EXPECT_EQ(e.get_logfilepath(), path_);
  EXPECT_EQ(slice(e), std::make_pair(Value(100), Value(-1)));
  append(50);
  // Size is the growth since start: 150 bytes now minus begin 100 gives 50.
  e.stop_logfile();
  EXPECT_EQ(slice(e), std::make_pair(Value(100), Value(50)));
  EXPECT_EQ(e.get_logfile()->get_unicode_attrs().keys(), (std::vector<std::string>{"begin", "size"}));
}

TEST_F(LogSliceTest, UnmeasurableFiles) {
  WithLog e;
  e.start_logfile(path_);  // missing: begin 0
  EXPECT_EQ(slice(e), std::make_pair(Value(0), Value(-1)));
  append(80);
  e.stop_logfile();
  EXPECT_EQ(slice(e), std::make_pair(Value(0), Value(80)));

  e.start_logfile(path_);
  std::filesystem::remove(path_);
  e.stop_logfile();  // disappeared: size unknown, not -1 minus begin
  EXPECT_EQ(slice(e), std::make_pair(Value(80), Value(-1)));

  std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  e.start_logfile(fifo);  // never opened, so never blocks
  e.stop_logfile();
  // A FIFO is not measured: begin goes to 0 and size stays -1.
  EXPECT_EQ(slice(e), std::make_pair(Value(0), Value(-1)));
  e.start_logfile(dir_.string());  // a directory is no log file either
  EXPECT_EQ(slice(e).first, Value(0));
}

TEST_F(LogSliceTest, TextOffsetsAreReadAsIntegers) {
  append(30);
  WithLog e;
  // Sets the path and a text begin directly, without calling start_logfile.
  e.get_logfile()->set_field("filepath", path_);
  e.get_logfile()->attrs().set("begin", "10");
  // The text 10 counts as the integer 10, so 30 bytes give size 20, while begin keeps its text
  // form.
  e.stop_logfile();
  EXPECT_EQ(slice(e), std::make_pair(Value("10"), Value(20)));

  e.get_logfile()->attrs().set("begin", "ten");  // only reachable by bypassing validation
  e.stop_logfile();
  // A begin that is no integer leaves size at -1.
  EXPECT_EQ(slice(e), std::make_pair(Value("ten"), Value(-1)));

  // A start so far off that the difference overflows is no length either.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  // Both the integer and its text form are tried: 30 minus the lowest int64 does not fit, so size
  // becomes -1 and begin stays as given.
  for (const Value& begin : {Value(lowest), Value(std::to_string(lowest))}) {
    e.get_logfile()->attrs().set("begin", begin);
    e.stop_logfile();
    EXPECT_EQ(slice(e), std::make_pair(begin, Value(-1)));
  }
}

TEST_F(LogSliceTest, WhereTheLogFileIsFound) {
  append(10);
  WithInit via_init;
  // With no logfile field of its own, the element uses the one inside initinfo.
  via_init.start_logfile(path_);
  EXPECT_EQ(via_init.get_logfilepath(), path_);
  EXPECT_EQ(slice(via_init).first, Value(10));

  WithInit both;
  auto own = std::make_shared<Slice>();
  // When both exist, the element's own logfile is chosen, and the one under initinfo keeps its
  // empty path.
  both.set_field("logfile", own);
  both.start_logfile(path_);
  EXPECT_EQ(both.get_logfile(), own);
  EXPECT_EQ(both.child_as<Leaf>("initinfo")->child_as<Slice>("logfile")->get("filepath"), Value(""));

  // No log file: neither field, a none field, or an init info without one.
  Leaf plain("p");
  Leaf none_field("n");
  none_field.set_field("logfile", Value());
  Leaf empty_init("i");
  empty_init.set_field("initinfo", std::make_shared<Leaf>("initinfo"));
  for (DocNode* e : {static_cast<DocNode*>(&plain), static_cast<DocNode*>(&none_field),
                     static_cast<DocNode*>(&empty_init)}) {
    // start and stop do nothing here, and they create nothing; the empty initinfo still has no
    // fields afterward.
    e->start_logfile(path_);
    e->stop_logfile();
    EXPECT_EQ(e->get_logfile(), nullptr);
    EXPECT_EQ(e->get_logfilepath(), "");
  }
  EXPECT_EQ(empty_init.child_as<Leaf>("initinfo")->fields().size(), 0u);
}

TEST(LoggingModeTest, NearestAncestorWithAModeWins) {
  auto grand = std::make_shared<Leaf>("g");
  auto parent = std::make_shared<Leaf>("p");
  auto child = std::make_shared<Leaf>("c");
  parent->set_parent(grand);
  child->set_parent(parent);
  // With no _logging field anywhere up the chain, the default single-file mode value is returned.
  EXPECT_EQ(child->get_logging_mode(), logging_mode_value(LoggingMode::SingleFile));
  grand->set_field("_logging", "MultiFile");
  EXPECT_EQ(child->get_logging_mode(), Value("MultiFile"));
  // A none value on the child itself counts as set and is returned, hiding the grandparent's mode.
  child->set_field("_logging", Value());
  EXPECT_TRUE(child->get_logging_mode().is_none());
  // A mistaken cycle of parent links ends the walk.
  auto x = std::make_shared<Leaf>("x");
  auto y = std::make_shared<Leaf>("y");
  x->set_parent(y);
  y->set_parent(x);
  // Neither node in the cycle has a mode, so the default comes back.
  EXPECT_EQ(x->get_logging_mode(), logging_mode_value(LoggingMode::SingleFile));
}

}  // namespace
}  // namespace relvo

/*
 * Tests the Value type, its ordered Mapping and the clock helpers. Mapping keeps keys in insertion
 * order and looks them up by scanning while small and through an index once large, so the tests
 * span both sizes. Values print in two forms: str shows a text as it is, and repr quotes and
 * escapes it. FixedClock, put in place through ScopedClock, makes now() return a set time that
 * advance() moves forward.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/value.hpp"

namespace relvo {
namespace {

// Re-assigning "a" keeps it in second place. erase returns true for a present key, and a missing
// key gives nullptr from find and a none Value from get, not an error.
TEST(MappingTest, KeepsInsertionOrderAndPlaceOnReassign) {
  Mapping m;
  m.set("b", 1);
  m.set("a", 2);
  m.set("c", 3);
  m.set("a", 9);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("a"), Value(9));
  EXPECT_TRUE(m.erase("b"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_TRUE(m.get("zz").is_none());
}

TEST(MappingTest, LargeMappingsKeepOrderPlacesAndEveryKey) {
  // Every size from empty up, so the change from scanning to the index is crossed.
  Mapping m;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    m.set("k" + std::to_string(i), i);
    // At i = 9 this looks up "k4", set five insertions before, so at every size a key placed well
    // before the newest is found.
    ASSERT_EQ(m.at("k" + std::to_string(i / 2)), Value(i / 2)) << i;
    ASSERT_FALSE(m.contains("missing" + std::to_string(i)));
  }
  m.set("k17", -1);  // re-assigning keeps the place
  // operator[] on an existing key assigns in place like set, so the size stays n and the order is
  // unchanged.
  m["k18"] = -2;
  ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
  int i = 0;
  for (const MappingEntry& e : m) EXPECT_EQ(e.key, "k" + std::to_string(i++));
  EXPECT_EQ(m.at("k17"), Value(-1));
  EXPECT_EQ(m.at("k18"), Value(-2));

  // Erasing moves the later entries: all of them are still found.
  EXPECT_TRUE(m.erase("k10"));
  EXPECT_FALSE(m.erase("k10"));
  EXPECT_FALSE(m.contains("k10"));
  // Each key from k11 on now sits one place earlier, and every one is still found. k17 and k18
  // keep the values re-assigned above.
  for (int j = 11; j < n; ++j) ASSERT_EQ(m.at("k" + std::to_string(j)).as_int(), j == 17 ? -1 : j == 18 ? -2 : j);

  // Copies and moves carry a working index; equality ignores order.
  Mapping copy = m;
  // After the move, setting "new" changes only moved, so m stays as it was and the two compare
  // unequal.
  Mapping moved = std::move(copy);
  moved.set("new", 1);
  EXPECT_EQ(moved.keys().back(), "new");
  EXPECT_EQ(moved.at("k2999"), Value(2999));
  EXPECT_FALSE(moved == m);
  EXPECT_TRUE(moved.erase("new"));
  Mapping reversed;
  reversed.reserve(m.size());
  std::vector<std::string> keys = m.keys();
  // Filling in reverse order gives a different key order, yet the mappings compare equal.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed.set(*it, m.at(*it));
  EXPECT_TRUE(reversed == m);
  EXPECT_TRUE(moved == m);

  // Shrunk back to a few entries, then grown again.
  for (int j = 0; j < n; ++j) m.erase("k" + std::to_string(j));
  // Erasing all 3000 leaves the mapping empty. Refilling with 20 keys starts the order afresh,
  // with "0" first.
  EXPECT_TRUE(m.empty());
  for (int j = 0; j < 20; ++j) m.set(std::to_string(j), j);
  EXPECT_EQ(m.at("19"), Value(19));
  EXPECT_EQ(m.keys().front(), "0");
}

TEST(MappingTest, GivenNoneIsPresent) {
  // A key given a none Value still counts as present: contains checks the key, not its value.
  Mapping m{{"x", Value()}};
  EXPECT_TRUE(m.contains("x"));
  EXPECT_TRUE(m.at("x").is_none());
}

struct FormCase {
  Value value;
  std::string str_form;
  std::string repr_form;
  // gtest prints a case by its repr_form, so failures show the value in readable form.
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.repr_form; }
};

class ValueFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(ValueFormTest, StringAndTextForms) {
  EXPECT_EQ(str(GetParam().value), GetParam().str_form);
  EXPECT_EQ(repr(GetParam().value), GetParam().repr_form);
}

// The float cases mark where the form switches: 1e15 prints in full and 1e16 in exponent form,
// 0.0001 in full and 1e-05 in exponent form. Timespans are in microseconds: 90061000000 is 90061
// s, which is 1 day and 3661 s, so "1 day, 1:01:01".
INSTANTIATE_TEST_SUITE_P(
    Forms, ValueFormTest,
    ::testing::Values(
        FormCase{Value(), "None", "None"}, FormCase{Value(true), "True", "True"},
        FormCase{Value(false), "False", "False"}, FormCase{Value(-42), "-42", "-42"},
        FormCase{Value(1.0), "1.0", "1.0"}, FormCase{Value(0.1), "0.1", "0.1"},
        FormCase{Value(0.75), "0.75", "0.75"}, FormCase{Value(1e16), "1e+16", "1e+16"},
        FormCase{Value(1e15), "1000000000000000.0", "1000000000000000.0"},
        FormCase{Value(0.0001), "0.0001", "0.0001"}, FormCase{Value(1e-05), "1e-05", "1e-05"},
        FormCase{Value(-2.5), "-2.5", "-2.5"}, FormCase{Value(123456.789), "123456.789", "123456.789"},
        FormCase{Value("x"), "x", "'x'"}, FormCase{Value("it's"), "it's", "\"it's\""},
        FormCase{Value("a'b\"c"), "a'b\"c", "'a\\'b\"c'"},
        FormCase{Value("l1\nl2\t\\"), "l1\nl2\t\\", "'l1\\nl2\\t\\\\'"},
        FormCase{Value("\x1b"), "\x1b", "'\\x1b'"},
        FormCase{Value("caf\xc3\xa9"), "caf\xc3\xa9", "'caf\xc3\xa9'"},
        FormCase{Value("\xff"), "\xff", "'\\xff'"},
        FormCase{Value(List{Value("a"), Value(1), Value()}), "['a', 1, None]", "['a', 1, None]"},
        FormCase{Value(Mapping{{"k", 1}, {"b", Value("v")}}), "{'k': 1, 'b': 'v'}", "{'k': 1, 'b': 'v'}"},
        FormCase{Value(Mapping{}), "{}", "{}"},
        FormCase{Value(make_datetime(2026, 12, 14, 12, 0, 5, 200000)), "2026-12-14 12:00:05.200000",
                 "datetime.datetime(2026, 12, 14, 12, 0, 5, 200000)"},
        FormCase{Value(make_datetime(2026, 12, 14, 12, 0, 5)), "2026-12-14 12:00:05",
                 "datetime.datetime(2026, 12, 14, 12, 0, 5)"},
        FormCase{Value(TimeSpan(4450000)), "0:00:04.450000", "datetime.timedelta(seconds=4, microseconds=450000)"},
        FormCase{Value(TimeSpan(90061000000LL)), "1 day, 1:01:01", "datetime.timedelta(days=1, seconds=3661)"}),
    // The kind of the value and its place in the list: "text_13".
    [](const auto& info) {
      std::string name = kind_word(info.param.value.kind()) + "_" + std::to_string(info.index);
      // gtest test names allow only letters, digits and underscores, so spaces and hyphens in the
      // kind word become underscores.
      std::replace(name.begin(), name.end(), ' ', '_');
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(ValueTest, EqualityFollowsNumbersNotTexts) {
  // Booleans and doubles equal ints of the same number. A text never equals a number, None does
  // not equal 0, and lists compare element by element by the same rule.
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_FALSE(Value("1") == Value(1));
  EXPECT_FALSE(Value() == Value(0));
  EXPECT_EQ(Value(List{1, "a"}), Value(List{1.0, "a"}));
}

TEST(ValueTest, KindsAndTruth) {
  // A bool counts as an integer but not as an int. as_int accepts it as 1 and throws
  // ValueKindError for text or for a double with a fraction such as 1.5.
  EXPECT_TRUE(Value(true).is_integer());
  EXPECT_FALSE(Value(true).is_int());
  EXPECT_FALSE(Value(1).is_bool());
  EXPECT_EQ(Value(true).as_int(), 1);
  EXPECT_THROW(Value("x").as_int(), ValueKindError);
  EXPECT_THROW(Value(1.5).as_int(), ValueKindError);
  // None, zero, and an empty text, list or mapping are all false, while the non-empty text "0" is
  // true.
  for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value(List{}), Value(Mapping{})})
    EXPECT_FALSE(v.truthy()) << repr(v);
  EXPECT_TRUE(Value("0").truthy());
}

TEST(ValueTest, CopiesShareTextsAndElementsButNotContainers) {
  Value list(List{1, "a"});
  Value copy = list;
  copy.as_list().push_back(2);
  EXPECT_EQ(list.as_list().size(), 2u);
  Value map(Mapping{{"k", 1}});
  Value map_copy = map;
  map_copy.as_mapping().set("k", 2);
  EXPECT_EQ(map.as_mapping().at("k").as_int(), 1);

  Value text(std::string(100, 'x'));
  Value text_copy = text;
  // Assigning replaces the copy's text, so the 100-character original stays unchanged.
  text_copy = "other";  // assigning a copy leaves the first alone
  EXPECT_EQ(text.as_text(), std::string(100, 'x'));
  EXPECT_EQ(Value(std::string()).as_text(), "");
}

TEST(ValueTest, TypeNames) {
  EXPECT_EQ(type_name(Value(true)), "<class 'bool'>");
  EXPECT_EQ(type_name(Value(1)), "<class 'int'>");
  EXPECT_EQ(type_name(Value("a")), "<class 'str'>");
  EXPECT_EQ(type_name(Value(Mapping{})), "<class 'dict'>");
}

TEST(ClockTest, FormatsAndTruncates) {
  DateTime t = make_datetime(2026, 12, 14, 12, 0, 0, 750000);
  EXPECT_EQ(format_time(t, "%Y-%m-%dT%H:%M:%S"), "2026-12-14T12:00:00");
  EXPECT_EQ(format_time(t, "%b-%d-%y %H:%M:%S"), "Dec-14-26 12:00:00");
  // truncate_seconds drops the 750000 microseconds and keeps the whole second.
  EXPECT_EQ(truncate_seconds(t), make_datetime(2026, 12, 14, 12, 0, 0));
  auto fixed = std::make_shared<FixedClock>(t);
  ScopedClock guard(fixed);
  EXPECT_EQ(now(), t);
  // Advancing by 1000000 microseconds moves the fixed time forward one second, to 12:00:01.750000.
  fixed->advance(TimeSpan(1000000));
  EXPECT_EQ(now(), make_datetime(2026, 12, 14, 12, 0, 1, 750000));
}

// The reports' date form made without strftime is strftime's text, also at
// the edges of days, months, leap years and the years it leaves to strftime.
TEST(ClockTest, IsoFormMatchesStrftime) {
  // The cases cover a leap day, the epoch, one microsecond before it, and the years 999 and 10000
  // beyond four digits. The pattern has no fraction, so both forms drop the microseconds.
  const DateTime cases[] = {
      make_datetime(2026, 12, 14, 12, 0, 0, 750000), make_datetime(2024, 2, 29, 23, 59, 59, 999999),
      make_datetime(1970, 1, 1),                     make_datetime(1969, 12, 31, 23, 59, 59, 1),
      make_datetime(1000, 1, 1, 0, 0, 1),           make_datetime(9999, 12, 31, 23, 59, 59),
      make_datetime(999, 6, 15, 1, 2, 3),            make_datetime(10000, 1, 1, 4, 5, 6),
  };
  for (DateTime t : cases) EXPECT_EQ(format_time_iso(t), format_time(t, "%Y-%m-%dT%H:%M:%S"));
  EXPECT_EQ(format_time_iso(cases[0]), "2026-12-14T12:00:00");
}

}  // namespace
}  // namespace relvo

/*
 * Drives ParamGuard::validate over rows of name, mandatory flag, type, accepted keys or text
 * options, and mandatory keys, checked against named values. Each GuardCase runs once through a
 * parameterised test that compares the first error's text form, or an empty string on success,
 * with the expected one. Further tests cover the error messages built from a row and every value
 * kind against every row kind. They also check that a malformed type text raises a logic error
 * instead of a validation error, that validation leaves its inputs unchanged, and the rule for
 * which flags make a row mandatory.
 */
#include "utils/paramguard.hpp"

#include <gtest/gtest.h>

namespace relvo {
namespace {

// One check and its outcome: the text form of the expected error, or empty
// when the check passes.
struct GuardCase {
  // Used as the instantiated test's name and printed on failure.
  const char* label;
  ArgsDef table;
  Mapping named;
  std::string expected;
  // When true, a named value with no row is refused with InvalidArgumentError. This check runs
  // after the row checks, as row_error_before_restricted shows.
  bool restrict = false;
};

// Turns either outcome into one comparable string. Any exception other than a ValidationError
// escapes and fails the test.
std::string outcome(const GuardCase& c) {
  try {
    ParamGuard::validate(c.table, c.restrict, c.named);
    return "";
  } catch (const ValidationError& e) {
    return e.text_form();
  }
}

// gtest calls this to print a parameter, so failures show the label instead of a dump of the
// struct.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.label; }

class GuardRows : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardRows, FirstFails) { EXPECT_EQ(outcome(GetParam()), GetParam().expected); }

// The shared option list. Errors quote it in this order, e.g. ['script', 'device', 'info'].
const Keys kCauses{"script", "device", "info"};

// A row's flag decides presence only: a missing mandatory name fails, but a present None passes
// every type, even an empty type list. A bool passes an Int row yet is reported as bool when it
// fails. Wildcard types skip options and keys but not presence. Rows are checked in table order
// and the first error wins, so with b=3 and no a, the missing a is reported before b's type.
const GuardCase kCases[] = {
    // Presence and flags.
    {"empty_table_unrestricted", {}, {{"a", 1}, {"b", "x"}}, ""},
    {"mandatory_missing", {{"tcid", 1, Kind::Text}}, {}, "MissingArgError('tcid')"},
    {"mandatory_none_passes", {{"tcid", 1, Kind::Text}}, {{"tcid", Value()}}, ""},
    {"optional_missing", {{"tcid", 0, Kind::Text}}, {}, ""},
    {"flag_m", {{"a", "m", Kind::Int}}, {}, "MissingArgError('a')"},
    {"flag_text_1", {{"a", "1", Kind::Int}}, {}, "MissingArgError('a')"},
    {"flag_true", {{"a", true, Kind::Int}}, {}, "MissingArgError('a')"},
    {"flag_real_1", {{"a", 1.0, Kind::Int}}, {}, "MissingArgError('a')"},
    {"flag_M", {{"a", "M", Kind::Int}}, {}, ""},
    {"flag_o", {{"a", "o", Kind::Int}}, {}, ""},
    {"flag_text_0", {{"a", "0", Kind::Int}}, {}, ""},
    {"flag_false", {{"a", false, Kind::Int}}, {}, ""},
    {"flag_none", {{"a", Value(), Kind::Int}}, {}, ""},
    {"flag_2", {{"a", 2, Kind::Int}}, {}, ""},
    {"flag_list", {{"a", List{1}, Kind::Int}}, {}, ""},
    // Types.
    {"int_ok", {{"a", 1, Kind::Int}}, {{"a", 5}}, ""},
    {"bool_passes_int", {{"a", 1, Kind::Int}}, {{"a", true}}, ""},
    {"int_fails_bool", {{"a", 1, Kind::Bool}}, {{"a", 1}},
     "TypeMismatchError(<class 'bool'>, <class 'int'>, 'a')"},
    {"int_fails_real", {{"a", 1, Kind::Real}}, {{"a", 1}},
     "TypeMismatchError(<class 'float'>, <class 'int'>, 'a')"},
    {"real_fails_int", {{"a", 1, Kind::Int}}, {{"a", 1.5}},
     "TypeMismatchError(<class 'int'>, <class 'float'>, 'a')"},
    {"bool_reported_as_bool", {{"a", 1, Kind::Text}}, {{"a", false}},
     "TypeMismatchError(<class 'str'>, <class 'bool'>, 'a')"},
    {"list_of_types_int", {{"id", 0, {Kind::Int, Kind::Text}}}, {{"id", 5}}, ""},
    {"list_of_types_text", {{"id", 0, {Kind::Int, Kind::Text}}}, {{"id", "5"}}, ""},
    {"list_of_types_bool", {{"id", 0, {Kind::Int, Kind::Text}}}, {{"id", true}}, ""},
    {"list_of_types_real", {{"id", 0, {Kind::Int, Kind::Text}}}, {{"id", 5.0}},
     "TypeMismatchError([<class 'int'>, <class 'str'>], <class 'float'>, 'id')"},
    {"empty_type_list", {{"a", 0, {}}}, {{"a", "x"}},
     "TypeMismatchError([], <class 'str'>, 'a')"},
    {"empty_type_list_none_passes", {{"a", 0, {}}}, {{"a", Value()}}, ""},
    {"mapping_row", {{"m", 1, Kind::Mapping}}, {{"m", List{}}},
     "TypeMismatchError(<class 'dict'>, <class 'list'>, 'm')"},
    // Wildcard.
    {"wildcard_any", {{"a", 1, "any"}}, {{"a", 1.5}}, ""},
    {"wildcard_ANY", {{"a", 1, "ANY"}}, {{"a", List{}}}, ""},
    {"wildcard_Any_skips_options", {{"a", 1, "Any", kCauses}}, {{"a", "other"}}, ""},
    {"wildcard_star_skips_keys", {{"a", 1, "*", Keys{"k"}, Keys{"m"}}}, {{"a", Mapping{{"x", 1}}}},
     ""},
    {"wildcard_still_mandatory", {{"a", 1, "*"}}, {}, "MissingArgError('a')"},
    // Accepted and mandatory keys of a mapping.
    {"keys_all_accepted", {{"d", 1, Kind::Mapping, Keys{"a", "b"}}},
     {{"d", Mapping{{"b", List{}}, {"a", Mapping{{"z", 1}}}}}}, ""},
    {"first_bad_key_in_mapping_order", {{"d", 1, Kind::Mapping, Keys{"a"}}},
     {{"d", Mapping{{"a", 1}, {"y", 2}, {"x", 3}}}},
     "DictInvalidKeyError('y', 'd', ['a'])"},
    {"first_missing_key_in_row_order", {{"d", 1, Kind::Mapping, std::nullopt, Keys{"b", "a", "c"}}},
     {{"d", Mapping{{"b", 1}}}},
     "DictMissingMandatoryKeyError('a', 'd', ['b', 'a', 'c'])"},
    {"empty_mapping_lacks_mandatory",
     {{"d", 1, Kind::Mapping, Keys{"a", "b"}, Keys{"b", "a"}}}, {{"d", Mapping{}}},
     "DictMissingMandatoryKeyError('b', 'd', ['b', 'a'])"},
    {"invalid_key_before_missing_key", {{"d", 1, Kind::Mapping, Keys{"a", "b"}, Keys{"a"}}},
     {{"d", Mapping{{"z", 1}}}}, "DictInvalidKeyError('z', 'd', ['a', 'b'])"},
    {"mandatory_keys_present", {{"d", 1, Kind::Mapping, std::nullopt, Keys{"a"}}},
     {{"d", Mapping{{"x", 1}, {"a", Value()}}}}, ""},
    // Text options.
    {"option_ok", {{"cause", 1, Kind::Text, kCauses}}, {{"cause", "device"}}, ""},
    {"option_case_sensitive", {{"cause", 1, Kind::Text, kCauses}}, {{"cause", "Script"}},
     "StrInvalidOptionError('Script', 'cause', ['script', 'device', 'info'])"},
    {"options_ignored_for_int", {{"a", 1, Kind::Int, kCauses}}, {{"a", 3}}, ""},
    {"options_ignored_for_list", {{"a", 1, Kind::List, kCauses, Keys{"q"}}},
     {{"a", List{"x"}}}, ""},
    {"options_for_text_in_type_list", {{"a", 1, {Kind::Int, Kind::Text}, Keys{"x"}}},
     {{"a", "y"}}, "StrInvalidOptionError('y', 'a', ['x'])"},
    {"no_options_any_text", {{"a", 1, Kind::Text, std::nullopt, Keys{"k"}}}, {{"a", "y"}}, ""},
    // Order across rows.
    {"earlier_row_reported",
     {{"a", 1, Kind::Int}, {"b", 1, Kind::Text}}, {{"b", 3}},
     "MissingArgError('a')"},
    {"later_row_after_pass",
     {{"a", 1, Kind::Int}, {"b", 1, Kind::Text}}, {{"b", 3}, {"a", 1}},
     "TypeMismatchError(<class 'str'>, <class 'int'>, 'b')"},
    // Restricted check.
    {"restricted_empty_table", {}, {{"x", 1}, {"y", 2}}, "InvalidArgumentError('x', [])", true},
    {"restricted_empty_both", {}, {}, "", true},
    {"restricted_accepts_absent_rows", {{"a", 0, Kind::Int}, {"b", 0, Kind::Int}}, {{"b", 1}}, "",
     true},
    {"restricted_first_unknown_named",
     {{"a", 0, Kind::Int}, {"b", 0, Kind::Int}}, {{"a", 1}, {"z", 1}, {"y", 1}},
     "InvalidArgumentError('z', ['a', 'b'])", true},
    {"row_error_before_restricted",
     {{"a", 0, Kind::Int}, {"b", 1, Kind::Int}}, {{"z", 1}, {"b", "x"}},
     "TypeMismatchError(<class 'int'>, <class 'str'>, 'b')", true},
    {"unrestricted_ignores_unknown", {{"a", 0, Kind::Int}}, {{"z", 1}}, ""},
};

// Names each instantiated test after its label, so every label must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, GuardRows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ParamGuard, ErrorMessagesComeFromTheRow) {
  try {
    // tcid passes and the optional id is absent, so cause is the first failing row. Its message
    // quotes the value and lists the options inside braces.
    ParamGuard::validate({{"tcid", 1, Kind::Text},
                          {"id", 0, {Kind::Int, Kind::Text}},
                          {"cause", 1, Kind::Text, kCauses}},
                         Mapping{{"tcid", "t"}, {"cause", "x"}});
    FAIL() << "no error";
  } catch (const StrInvalidOptionError& e) {
    EXPECT_EQ(e.message(),
              "The provided value 'x' is not valid.\n"
              "The value of string 'cause' should be in {script, device, info}");
  }
  try {
    // 2.5 is a float and matches neither type in the list. The message names both types, in list
    // form.
    ParamGuard::validate({{"id", 0, {Kind::Int, Kind::Text}}}, Mapping{{"id", 2.5}});
    FAIL() << "no error";
  } catch (const TypeMismatchError& e) {
    EXPECT_EQ(e.message(), "Expecting [<class 'int'>, <class 'str'>], Got <class 'float'>, for id");
  }
}

TEST(ParamGuard, ValuesOfEveryKindNeverCrash) {
  // One value of each kind, including None, meets one row of each kind.
  const List kinds{Value(), true, 3, 2.5, "t", DateTime{}, TimeSpan{}, Bytes{"b"}, List{1},
                   Mapping{{"k", 1}}};
  const Kind rows[] = {Kind::Bool, Kind::Int, Kind::Real, Kind::Text, Kind::DateTime,
                       Kind::TimeSpan, Kind::Bytes, Kind::List, Kind::Mapping, Kind::Element};
  for (Kind row : rows) {
    for (const Value& v : kinds) {
      Mapping named{{"a", v}};
      // The expected outcome is derived separately: None passes any row, a value passes when its
      // kind equals the row's kind, and a bool also passes an Int row.
      bool passes = v.is_none() || v.kind() == row || (row == Kind::Int && v.is_bool());
      if (passes) {
        // Passing rows carry options and keys so those checks run as well. "t" is an allowed
        // option, and the mapping holds the mandatory "k", which is also among the accepted keys.
        EXPECT_NO_THROW(ParamGuard::validate({{"a", 1, row, Keys{"t", "k"}, Keys{"k"}}}, named))
            << type_name(row) << " " << repr(v);
      } else {
        EXPECT_THROW(ParamGuard::validate({{"a", 1, row}}, named), TypeMismatchError)
            << type_name(row) << " " << repr(v);
      }
    }
  }
}

// "integer" is not a known type text. The shown absent and None cases still pass, so the defect
// surfaces only when a real value is checked.
TEST(ParamGuard, DefectiveTypeTextIsALogicError) {
  ArgsDef table{{"a", 0, "integer"}};
  EXPECT_NO_THROW(ParamGuard::validate(table, Mapping{}));
  EXPECT_NO_THROW(ParamGuard::validate(table, Mapping{{"a", Value()}}));
  try {
    ParamGuard::validate(table, Mapping{{"a", 1}});
    FAIL() << "no error";
  } catch (const ValidationError&) {
    FAIL() << "a defect of the table is no validation error";
  } catch (const std::logic_error&) {
  }
}

TEST(ParamGuard, LeavesTableAndValuesUnchanged) {
  ArgsDef table{{"d", 1, Kind::Mapping, Keys{"a"}}};
  Mapping named{{"d", Mapping{{"a", 1}}}, {"x", 2}};
  Mapping before = named;
  // The unknown key x and the nested mapping are both in named; key order, contents and the
  // table's size are compared afterwards.
  ParamGuard::validate(table, named);
  EXPECT_EQ(named.keys(), before.keys());
  EXPECT_EQ(named, before);
  EXPECT_EQ(table.size(), 1u);
}

TEST(ParamGuard, MandatoryFlagRule) {
  // The rule compares by value: lowercase "m", the text "1" and values equal to 1 (1, true, 1.0)
  // count. Uppercase "M", other texts, 0.5, None and a list do not.
  for (const Value& f : List{"m", "1", 1, true, 1.0}) EXPECT_TRUE(ParamGuard::is_mandatory(f)) << repr(f);
  for (const Value& f : List{"M", "o", "0", 0, false, Value(), 0.5, "yes", List{1}})
    EXPECT_FALSE(ParamGuard::is_mandatory(f)) << repr(f);
}

}  // namespace
}  // namespace relvo

/*
 * Tests the validation error types. A table of cases, run as a parameterised suite, builds each
 * error and checks two things: its text form, which is the class name with its arguments quoted as
 * in Python's repr, and its human-readable message. It also checks that str() and what() both join
 * the text form and the message with ": ". Further tests check that the errors can be caught as
 * ValidationError and as std::runtime_error and expose their class name and arguments, and that
 * TypeRef renders either one kind or a list of kinds.
 */
#include "exceptions/aux_faults.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace relvo {
namespace {

// Builds a List of text Values for the accepted-name arguments; an empty initializer gives an
// empty List.
List names(std::initializer_list<const char*> items) {
  List out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

// One table row. label names the generated test, and make builds the error only when the test
// runs, so a throwing constructor fails that one test rather than the table's static
// initialisation.
struct ErrorCase {
  const char* label;
  std::function<ValidationError()> make;
  std::string text_form;
  std::string message;
};

// gtest calls PrintTo to show a parameter in failure output; only the label is printed, because
// the std::function member cannot be printed.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class ErrorForms : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorForms, TextAndMessage) {
  const ErrorCase& c = GetParam();
  ValidationError e = c.make();
  EXPECT_EQ(e.text_form(), c.text_form);
  EXPECT_EQ(e.message(), c.message);
  // str() and what() must give the same text, so code that logs either one sees the same line.
  EXPECT_EQ(e.str(), c.text_form + ": " + c.message);
  EXPECT_STREQ(e.what(), (c.text_form + ": " + c.message).c_str());
}

// In the text form, trailing arguments that were omitted are left out, and given ones are quoted:
// with double quotes when the text holds a single quote, and with a line feed written as \n. In
// the message, omitted arguments become empty text and name lists are joined with ", ". For
// example, DictInvalidKeyError("k", "d") ends its message with "can only accept " followed by
// nothing.
const ErrorCase kErrorCases[] = {
    {"missing_arg", [] { return MissingArgError("tcid"); }, "MissingArgError('tcid')",
     "Argument tcid not provided"},
    // Defaults are used in the message but not shown in the text form.
    {"missing_arg_empty", [] { return MissingArgError(); }, "MissingArgError()",
     "Argument  not provided"},
    {"type_mismatch",
     [] { return TypeMismatchError(TypeRef::of(Kind::Text), TypeRef::of(Kind::Bool), "tcid"); },
     "TypeMismatchError(<class 'str'>, <class 'bool'>, 'tcid')",
     "Expecting <class 'str'>, Got <class 'bool'>, for tcid"},
    {"type_mismatch_list",
     [] {
       // A list of kinds renders as a bracketed, comma-separated list of the single-kind forms,
       // both in the text form and in the message.
       return TypeMismatchError(TypeRef::of({Kind::Int, Kind::Text}), TypeRef::of(Kind::Real),
                                "id");
     },
     "TypeMismatchError([<class 'int'>, <class 'str'>], <class 'float'>, 'id')",
     "Expecting [<class 'int'>, <class 'str'>], Got <class 'float'>, for id"},
    {"type_mismatch_partial", [] { return TypeMismatchError(TypeRef::of(Kind::Int)); },
     "TypeMismatchError(<class 'int'>)", "Expecting <class 'int'>, Got , for "},
    {"type_mismatch_empty", [] { return TypeMismatchError(); }, "TypeMismatchError()",
     "Expecting , Got , for "},
    {"dict_invalid_key",
     [] { return DictInvalidKeyError("colour", "attrs", names({"name", "size"})); },
     "DictInvalidKeyError('colour', 'attrs', ['name', 'size'])",
     "The provided key 'colour' is not valid.\nDictionary 'attrs' can only accept name, size"},
    {"dict_invalid_key_partial", [] { return DictInvalidKeyError("k", "d"); },
     "DictInvalidKeyError('k', 'd')",
     "The provided key 'k' is not valid.\nDictionary 'd' can only accept "},
    {"str_invalid_option",
     [] { return StrInvalidOptionError("x", "cause", names({"script", "device", "info"})); },
     "StrInvalidOptionError('x', 'cause', ['script', 'device', 'info'])",
     "The provided value 'x' is not valid.\nThe value of string 'cause' should be in "
     "{script, device, info}"},
    {"str_invalid_option_one",
     [] { return StrInvalidOptionError("x", "cause", names({"script"})); },
     "StrInvalidOptionError('x', 'cause', ['script'])",
     "The provided value 'x' is not valid.\nThe value of string 'cause' should be in {script}"},
    {"dict_missing_key",
     [] { return DictMissingMandatoryKeyError("b", "opts", names({"a", "b"})); },
     "DictMissingMandatoryKeyError('b', 'opts', ['a', 'b'])",
     "Keys a, b are mandatory for dictionary opts.\nKey b was not provided."},
    {"dict_missing_key_empty", [] { return DictMissingMandatoryKeyError(); },
     "DictMissingMandatoryKeyError()",
     "Keys  are mandatory for dictionary .\nKey  was not provided."},
    {"invalid_argument",
     [] { return InvalidArgumentError("extra", names({"tcid", "id"})); },
     "InvalidArgumentError('extra', ['tcid', 'id'])",
     "API accepts only the following arguments: [tcid, id].\nArgument 'extra' is invalid."},
    {"invalid_argument_no_names", [] { return InvalidArgumentError("extra", List{}); },
     "InvalidArgumentError('extra', [])",
     "API accepts only the following arguments: [].\nArgument 'extra' is invalid."},
    // Quotes and line feeds go into the message unchanged and into the text
    // form in their text form.
    {"quote_and_newline",
     [] { return StrInvalidOptionError("it's", "a\nb", names({"o'k"})); },
     "StrInvalidOptionError(\"it's\", 'a\\nb', [\"o'k\"])",
     "The provided value 'it's' is not valid.\nThe value of string 'a\nb' should be in {o'k}"},
    // Values of other kinds are shown in their string and text forms.
    {"non_text_values", [] { return MissingArgError(Value()); }, "MissingArgError(None)",
     "Argument None not provided"},
    {"number_value", [] { return DictInvalidKeyError(5, true, names({})); },
     "DictInvalidKeyError(5, True, [])",
     "The provided key '5' is not valid.\nDictionary 'True' can only accept "},
};

// The name generator uses each row's label, so each test is reported as
// All/ErrorForms.TextAndMessage/<label>.
INSTANTIATE_TEST_SUITE_P(All, ErrorForms, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Catching by the base class must still give the concrete class name and all three constructor
// arguments.
TEST(ValidationErrors, CatchableAsBaseAndStandard) {
  try {
    throw DictMissingMandatoryKeyError("k", "d", names({"k"}));
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.class_name(), "DictMissingMandatoryKeyError");
    // ASSERT stops the test before args()[0] could be read from a shorter vector.
    ASSERT_EQ(e.args().size(), 3u);
    EXPECT_EQ(e.args()[0].str(), "k");
  }
  // The errors are also std::runtime_error, so handlers written for the standard type catch them.
  EXPECT_THROW(throw MissingArgError("x"), std::runtime_error);
}

// str() is the text form, ": " and then the message. The only line feed is the message's own, so
// what follows it is the message's second line and nothing more.
TEST(ValidationErrors, TextFormBeforeFirstLineOnly) {
  InvalidArgumentError e("x", names({"a"}));
  std::string s = e.str();
  auto nl = s.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(s.substr(nl + 1), "Argument 'x' is invalid.");
  EXPECT_EQ(s.find('\n', nl + 1), std::string::npos);
}

}  // namespace
}  // namespace relvo

namespace relvo {
namespace {

// An initializer list gives the list form even for a single kind, and an empty vector gives "[]".
// of_value takes the kind from a value, so a Mapping renders as dict.
TEST(TypeRefs, OneTypeAndListsOfTypes) {
  EXPECT_EQ(TypeRef::of(Kind::Int).text, "<class 'int'>");
  EXPECT_EQ(TypeRef::of({Kind::Int}).text, "[<class 'int'>]");
  EXPECT_EQ(TypeRef::of(std::vector<Kind>{}).text, "[]");
  EXPECT_EQ(TypeRef::of_value(Mapping{}).text, "<class 'dict'>");
}

}  // namespace
}  // namespace relvo

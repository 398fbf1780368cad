/*
 * Builds the text of the validation errors. TypeRef renders types, and ErrorArg renders one
 * constructor value in its string, text or joined form. A message helper for each error class
 * fills in defaults for the values left out, then formats the message. Each error constructor
 * passes the given values and its message to ValidationError, which fixes what() once as text
 * form, ": ", message. Only the given values are stored, so the text form shows what the caller
 * passed, while the message always has every slot filled.
 */
#include "exceptions/aux_faults.hpp"

#include <utility>

namespace relvo {

TypeRef TypeRef::of(Kind k) { return TypeRef{type_name(k)}; }

// Type names are joined between brackets. An empty list gives "[]", and a one-type list still gets
// its brackets.
TypeRef TypeRef::of(const std::vector<Kind>& kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += ", ";
    out += type_name(kinds[i]);
  }
  return TypeRef{out + "]"};
}

TypeRef TypeRef::of_value(const Value& v) { return TypeRef{type_name(v)}; }

std::string ErrorArg::str() const {
  if (auto t = std::get_if<TypeRef>(&v_)) return t->text;
  return relvo::str(std::get<Value>(v_));
}

std::string ErrorArg::repr() const {
  if (auto t = std::get_if<TypeRef>(&v_)) return t->text;
  return relvo::repr(std::get<Value>(v_));
}

// A type argument has no Value, so it falls back to its text. For a list of 'script', 'device' and
// 'info', the result is "script, device, info".
std::string ErrorArg::join() const {
  const Value* v = value();
  if (!v) return str();
  if (v->is_none()) return "";
  if (!v->is_list()) return relvo::str(*v);
  std::string out;
  bool first = true;
  for (const Value& item : v->as_list()) {
    if (!first) out += ", ";
    first = false;
    out += relvo::str(item);
  }
  return out;
}

namespace {

// Each argument uses repr, so values show in their text forms and types show as their own text.
std::string text_form_of(const std::string& class_name, const std::vector<ErrorArg>& args) {
  std::string out = class_name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i].repr();
  }
  return out + ")";
}

// The given values followed by the defaults of the parameters left out.
std::vector<ErrorArg> with_defaults(const std::vector<ErrorArg>& given,
                                    const std::vector<ErrorArg>& defaults) {
  // Only the positions past the given count are filled from defaults. If at least as many values
  // are given as there are defaults, the loop adds nothing.
  std::vector<ErrorArg> all = given;
  for (std::size_t i = given.size(); i < defaults.size(); ++i) all.push_back(defaults[i]);
  return all;
}

const std::vector<ErrorArg>& three_defaults() {
  // This is a function-local static, built on the first call. Its third slot is no value, which
  // join turns into empty text.
  static const std::vector<ErrorArg> d{Value(""), Value(""), Value()};
  return d;
}

std::string missing_arg_message(const std::vector<ErrorArg>& given) {
  // With nothing given, the empty default leaves two spaces: "Argument  not provided".
  auto a = with_defaults(given, {Value("")});
  return "Argument " + a[0].str() + " not provided";
}

std::string type_mismatch_message(const std::vector<ErrorArg>& given) {
  auto a = with_defaults(given, {Value(""), Value(""), Value("")});
  return "Expecting " + a[0].str() + ", Got " + a[1].str() + ", for " + a[2].str();
}

std::string dict_invalid_key_message(const std::vector<ErrorArg>& given) {
  auto a = with_defaults(given, three_defaults());
  return "The provided key '" + a[0].str() + "' is not valid.\nDictionary '" + a[1].str() +
         "' can only accept " + a[2].join();
}

std::string str_invalid_option_message(const std::vector<ErrorArg>& given) {
  auto a = with_defaults(given, three_defaults());
  return "The provided value '" + a[0].str() + "' is not valid.\nThe value of string '" +
         a[1].str() + "' should be in {" + a[2].join() + "}";
}

std::string dict_missing_key_message(const std::vector<ErrorArg>& given) {
  auto a = with_defaults(given, three_defaults());
  // The arguments appear out of parameter order: mand_keys (slot 2) comes first, then dict_name,
  // then the missing key k.
  return "Keys " + a[2].join() + " are mandatory for dictionary " + a[1].str() + ".\nKey " +
         a[0].str() + " was not provided.";
}

}  // namespace

// Base classes are initialised before members, so class_name and given are read for what() before
// they are moved into class_name_ and args_.
ValidationError::ValidationError(std::string class_name, std::vector<ErrorArg> given,
                                 std::string message)
    : std::runtime_error(text_form_of(class_name, given) + ": " + message),
      class_name_(std::move(class_name)),
      args_(std::move(given)),
      message_(std::move(message)) {}

std::string ValidationError::text_form() const { return text_form_of(class_name_, args_); }

// given is copied into ValidationError and read separately by the message helper, so the helper's
// defaults never reach args().
MissingArgError::MissingArgError(std::vector<ErrorArg> given)
    : ValidationError("MissingArgError", given, missing_arg_message(given)) {}

TypeMismatchError::TypeMismatchError(std::vector<ErrorArg> given)
    : ValidationError("TypeMismatchError", given, type_mismatch_message(given)) {}

DictInvalidKeyError::DictInvalidKeyError(std::vector<ErrorArg> given)
    : ValidationError("DictInvalidKeyError", given, dict_invalid_key_message(given)) {}

StrInvalidOptionError::StrInvalidOptionError(std::vector<ErrorArg> given)
    : ValidationError("StrInvalidOptionError", given, str_invalid_option_message(given)) {}

DictMissingMandatoryKeyError::DictMissingMandatoryKeyError(std::vector<ErrorArg> given)
    : ValidationError("DictMissingMandatoryKeyError", given, dict_missing_key_message(given)) {}

// accepted_args is joined, so a list gives comma-separated names and no value gives "[]".
InvalidArgumentError::InvalidArgumentError(ErrorArg arg_name, ErrorArg accepted_args)
    : ValidationError("InvalidArgumentError", {arg_name, accepted_args},
                      "API accepts only the following arguments: [" + accepted_args.join() +
                          "].\nArgument '" + arg_name.str() + "' is invalid.") {}

}  // namespace relvo

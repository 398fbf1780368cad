// The six validation errors that ParamGuard raises when named values fail
// their argument table.
//
// They are plain errors, not server faults: they carry no fault code. Each
// keeps the values its constructor was given (defaults left out) for its text
// form, e.g. StrInvalidOptionError('x', 'cause', ['script', 'device', 'info']),
// and one message built once at construction. what() is the string form:
// text form, ": ", message.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace relvo {

// A value type as the messages show it: "<class 'int'>" for one type,
// "[<class 'int'>, <class 'str'>]" for a list of them. Its string form and its
// text form are the same text.
struct TypeRef {
  std::string text;

  static TypeRef of(Kind k);
  static TypeRef of(const std::vector<Kind>& kinds);
  // {Kind::Int} is a list of one type, shown between brackets.
  static TypeRef of(std::initializer_list<Kind> kinds) { return of(std::vector<Kind>(kinds)); }
  // The value's own type (a boolean is reported as a boolean).
  static TypeRef of_value(const Value& v);

  bool operator==(const TypeRef&) const = default;
};

// One constructor value of a validation error: a Value, or a type.
class ErrorArg {
 public:
  ErrorArg(TypeRef t) : v_(std::move(t)) {}
  ErrorArg(Value v) : v_(std::move(v)) {}
  template <class T>
    requires(std::is_constructible_v<Value, T> && !std::is_same_v<std::decay_t<T>, Value> &&
             !std::is_same_v<std::decay_t<T>, TypeRef>)
  ErrorArg(T&& v) : v_(Value(std::forward<T>(v))) {}

  bool is_type() const { return std::holds_alternative<TypeRef>(v_); }
  // Null when the argument is a type.
  const Value* value() const { return std::get_if<Value>(&v_); }

  std::string str() const;   // string form, as messages use it
  std::string repr() const;  // text form, as the error's text form uses it
  // The items of a list in their string forms joined by ", "; no value joins
  // to nothing, any other single value gives its string form.
  std::string join() const;

 private:
  std::variant<Value, TypeRef> v_;
};

class ValidationError : public std::runtime_error {
 public:
  const std::string& message() const { return message_; }
  // Class name, then the given constructor values in their text forms.
  std::string text_form() const;
  // Text form, ": ", message; the same as what().
  std::string str() const { return what(); }
  const std::string& class_name() const { return class_name_; }
  // The values given to the constructor, in parameter order.
  const std::vector<ErrorArg>& args() const { return args_; }

 protected:
  ValidationError(std::string class_name, std::vector<ErrorArg> given, std::string message);

 private:
  std::string class_name_;
  std::vector<ErrorArg> args_;
  std::string message_;
};

// Up to N constructor values, given in parameter order; those left out take
// their defaults and are not shown in the text form.
template <std::size_t N, class... A>
concept ErrorArgs = sizeof...(A) <= N && (std::is_constructible_v<ErrorArg, A> && ...);

// "Argument %s not provided". Parameter: arg (empty text).
class MissingArgError : public ValidationError {
 public:
  template <class... A>
    requires ErrorArgs<1, A...>
  explicit MissingArgError(A&&... given)
      : MissingArgError(std::vector<ErrorArg>{ErrorArg(std::forward<A>(given))...}) {}

 private:
  explicit MissingArgError(std::vector<ErrorArg> given);
};

// "Expecting <expecting>, Got <got>, for <var_name>".
// Parameters: expecting, got, var_name (each empty text).
class TypeMismatchError : public ValidationError {
 public:
  template <class... A>
    requires ErrorArgs<3, A...>
  explicit TypeMismatchError(A&&... given)
      : TypeMismatchError(std::vector<ErrorArg>{ErrorArg(std::forward<A>(given))...}) {}

 private:
  explicit TypeMismatchError(std::vector<ErrorArg> given);
};

// A mapping key outside the accepted keys.
// Parameters: k (empty text), dict_name (empty text), valid_keys (no value).
class DictInvalidKeyError : public ValidationError {
 public:
  template <class... A>
    requires ErrorArgs<3, A...>
  explicit DictInvalidKeyError(A&&... given)
      : DictInvalidKeyError(std::vector<ErrorArg>{ErrorArg(std::forward<A>(given))...}) {}

 private:
  explicit DictInvalidKeyError(std::vector<ErrorArg> given);
};

// A text outside its accepted options.
// Parameters: k (empty text), str_name (empty text), valid_keys (no value).
class StrInvalidOptionError : public ValidationError {
 public:
  template <class... A>
    requires ErrorArgs<3, A...>
  explicit StrInvalidOptionError(A&&... given)
      : StrInvalidOptionError(std::vector<ErrorArg>{ErrorArg(std::forward<A>(given))...}) {}

 private:
  explicit StrInvalidOptionError(std::vector<ErrorArg> given);
};

// A mapping that lacks a mandatory key.
// Parameters: k (empty text), dict_name (empty text), mand_keys (no value).
class DictMissingMandatoryKeyError : public ValidationError {
 public:
  template <class... A>
    requires ErrorArgs<3, A...>
  explicit DictMissingMandatoryKeyError(A&&... given)
      : DictMissingMandatoryKeyError(std::vector<ErrorArg>{ErrorArg(std::forward<A>(given))...}) {}

 private:
  explicit DictMissingMandatoryKeyError(std::vector<ErrorArg> given);
};

// A name that a restricted table does not accept. Both parameters required.
class InvalidArgumentError : public ValidationError {
 public:
  InvalidArgumentError(ErrorArg arg_name, ErrorArg accepted_args);
};

}  // namespace relvo

// Checks named values against an argument table before a caller uses them.
//
// Each row names an argument, says whether it is mandatory, which types its
// value may have, and, optionally, which keys a mapping value may hold (or
// which texts a text value may be) and which keys a mapping must hold. The
// first failing test, in table order, raises one of the validation errors of
// exceptions/aux_faults.hpp.
//
//   ParamGuard::validate({{"tcid", 1, Kind::Text},
//                         {"id", 0, {Kind::Int, Kind::Text}},
//                         {"cause", 1, Kind::Text, Keys{"script", "device", "info"}}},
//                        named);
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/value.hpp"
#include "exceptions/aux_faults.hpp"

namespace relvo {

using Keys = std::vector<std::string>;

// What a row accepts: one type, a list of types (a value passes when it is at
// least one of them), or a text. The text "any" in any letter case, or "*",
// accepts everything; any other text is a defect of the table.
class TypeSpec {
 public:
  TypeSpec(Kind k) : spec_(k) {}
  TypeSpec(std::initializer_list<Kind> ks) : spec_(std::vector<Kind>(ks)) {}
  TypeSpec(std::vector<Kind> ks) : spec_(std::move(ks)) {}
  TypeSpec(const char* text) : spec_(std::string(text)) {}
  TypeSpec(std::string text) : spec_(std::move(text)) {}

  bool is_wildcard() const;
  // Whether the value is of an accepted type. A boolean is an integer; an
  // integer is neither a boolean nor a real number. Throws std::logic_error
  // for a text that is not the wildcard.
  bool accepts(const Value& v) const;
  // The type or list of types as error messages show them.
  TypeRef type_ref() const;
  // The same in plain words, as help texts write them: "text", "integer or
  // text", "any".
  std::string words() const;

 private:
  std::variant<Kind, std::vector<Kind>, std::string> spec_;
};

struct ArgRow {
  std::string name;
  // Mandatory when "m", "1", or a number equal to 1 (1, true, 1.0).
  Value mand;
  TypeSpec types;
  // For a mapping value, the keys it may hold; for a text value, its options.
  std::optional<Keys> valid_keys = std::nullopt;
  // For a mapping value, the keys it must hold.
  std::optional<Keys> mand_keys = std::nullopt;
};

using ArgsDef = std::vector<ArgRow>;

class ParamGuard {
 public:
  // Returns when every test passes; raises the validation error of the first
  // failing test otherwise. With restrict, a named value that no row names
  // fails once every row has passed.
  static void validate(const ArgsDef& args_def, bool restrict, const Mapping& named);
  static void validate(const ArgsDef& args_def, const Mapping& named) {
    validate(args_def, false, named);
  }

  // The flag rule on its own.
  static bool is_mandatory(const Value& flag);
};

}  // namespace relvo

/*
 * Checks a mapping of named values against an argument table. validate goes through the rows in
 * order; for each present, non-none value it runs the type test of the row's TypeSpec, then the
 * key or option tests. The first failure throws its error. Unknown names are tested only after
 * every row has passed, and only when restrict is set.
 */
#include "utils/paramguard.hpp"

#include <algorithm>
#include <stdexcept>

namespace relvo {

namespace {

bool kind_accepts(Kind row, const Value& v) {
  if (v.kind() == row) return true;
  // So a Kind::Int row takes true and false, but a Bool row never takes an integer.
  return row == Kind::Int && v.is_bool();  // a boolean is an integer
}

bool lower_is_any(const std::string& s) {
  if (s.size() != 3) return false;
  std::string low;
  // Only ASCII A-Z are lowered, so "Any" and "ANY" match, while other letters are compared as they
  // are.
  for (char c : s) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return low == "any";
}

bool among(const Keys& keys, const std::string& s) {
  return std::find(keys.begin(), keys.end(), s) != keys.end();
}

Value as_list(const Keys& keys) {
  List out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.emplace_back(k);
  return out;
}

}  // namespace

bool TypeSpec::is_wildcard() const {
  const std::string* text = std::get_if<std::string>(&spec_);
  return text && (*text == "*" || lower_is_any(*text));
}

bool TypeSpec::accepts(const Value& v) const {
  if (const Kind* k = std::get_if<Kind>(&spec_)) return kind_accepts(*k, v);
  if (const auto* ks = std::get_if<std::vector<Kind>>(&spec_)) {
    return std::any_of(ks->begin(), ks->end(), [&](Kind k) { return kind_accepts(k, v); });
  }
  if (is_wildcard()) return true;
  // Reached for a text that is neither "*" nor "any" in some letter case.
  throw std::logic_error("argument table names no type: " + quote(std::get<std::string>(spec_)));
}

TypeRef TypeSpec::type_ref() const {
  if (const Kind* k = std::get_if<Kind>(&spec_)) return TypeRef::of(*k);
  if (const auto* ks = std::get_if<std::vector<Kind>>(&spec_)) return TypeRef::of(*ks);
  return TypeRef{quote(std::get<std::string>(spec_))};
}

std::string TypeSpec::words() const {
  if (const Kind* k = std::get_if<Kind>(&spec_)) return kind_word(*k);
  if (const auto* ks = std::get_if<std::vector<Kind>>(&spec_)) {
    std::string out;
    for (Kind k : *ks) out += (out.empty() ? "" : " or ") + kind_word(k);
    // An empty list of kinds reads "nothing".
    return out.empty() ? "nothing" : out;
  }
  return is_wildcard() ? "any" : quote(std::get<std::string>(spec_));
}

bool ParamGuard::is_mandatory(const Value& flag) {
  if (flag.is_text()) return flag.as_text() == "m" || flag.as_text() == "1";
  // Compared as a real: 1 and 1.0 count, 2 and 0.5 do not.
  if (flag.is_number()) return flag.as_real() == 1.0;
  return false;
}

void ParamGuard::validate(const ArgsDef& args_def, bool restrict, const Mapping& named) {
  Keys accepted;
  accepted.reserve(args_def.size());
  for (const ArgRow& row : args_def) {
    // Every row's name is accepted, also when its value is absent.
    accepted.push_back(row.name);

    const Value* value = named.find(row.name);
    if (!value) {
      // Only an absent key can fail as missing.
      if (is_mandatory(row.mand)) throw MissingArgError(row.name);
      continue;
    }
    // A present entry holding no value passes every test of its row.
    if (value->is_none()) continue;
    // The wildcard skips the type test and the key and option tests.
    if (row.types.is_wildcard()) continue;

    if (!row.types.accepts(*value)) {
      throw TypeMismatchError(row.types.type_ref(), TypeRef::of_value(*value), row.name);
    }

    if (value->is_mapping()) {
      const Mapping& m = value->as_mapping();
      // All keys of the mapping are checked against valid_keys before any mandatory key is sought.
      // Each failure lists the row's allowed or required keys.
      if (row.valid_keys) {
        for (const MappingEntry& e : m) {
          if (!among(*row.valid_keys, e.key)) {
            throw DictInvalidKeyError(e.key, row.name, as_list(*row.valid_keys));
          }
        }
      }
      if (row.mand_keys) {
        for (const std::string& k : *row.mand_keys) {
          if (!m.contains(k)) {
            throw DictMissingMandatoryKeyError(k, row.name, as_list(*row.mand_keys));
          }
        }
      }
    } else if (value->is_text() && row.valid_keys) {
      if (!among(*row.valid_keys, value->as_text())) {
        throw StrInvalidOptionError(value->as_text(), row.name, as_list(*row.valid_keys));
      }
    }
    // Any other kind of value has no further test.
  }

  // accepted holds every row name, so a name fails here only when no row lists it.
  if (restrict) {
    for (const MappingEntry& e : named) {
      if (!among(accepted, e.key)) throw InvalidArgumentError(e.key, as_list(accepted));
    }
  }
}

}  // namespace relvo

/*
 * Turns one XML-RPC call body into the XML of its answer. answer_call parses the call and answers
 * the three system.* introspection functions from kIntrospection and the request table. Any other
 * method found in the table goes to Conductor::run_request. Introspection checks its parameters
 * through expect_params and reports problems by throwing WireFault. answer_call catches that, like
 * parse errors, server faults, validation errors and any other exception, and writes it as a fault
 * response.
 */
#include "conductor/xmlrpc_dispatch.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <typeinfo>

#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"

namespace relvo {

namespace {

// How much of a method name a fault quotes.
constexpr std::size_t kQuotedName = 256;

// A fault of the XML-RPC layer itself (negative codes).
struct WireFault {
  int code;
  std::string text;
};

// Demangles the dynamic type's name and keeps only what follows the last "::", so a
// std::out_of_range gives "out_of_range". When demangling fails, the mangled name is used as it
// is.
std::string class_name_of(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The demangled text is used only when status is 0 and a buffer came back. std::free of a null
  // pointer does nothing, so the next line holds on failure too.
  std::string name = status == 0 && plain ? plain : mangled;
  std::free(plain);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The XML-RPC name of a value's kind, as type faults show it.
const char* wire_kind(const Value& v) {
  switch (v.kind()) {
    case Kind::None:
      return "NIL";
    case Kind::Bool:
      return "BOOL";
    case Kind::Int:
      // Whole numbers that fit in 32 bits show as INT and wider ones as I8. For example,
      // 3000000000 is above 2147483647, so it shows as I8.
      return v.as_int() >= std::numeric_limits<std::int32_t>::min() &&
                     v.as_int() <= std::numeric_limits<std::int32_t>::max()
                 ? "INT"
                 : "I8";
    case Kind::Real:
      return "DOUBLE";
    case Kind::Text:
      return "STRING";
    case Kind::DateTime:
      return "DATETIME";
    case Kind::Bytes:
      return "BASE64";
    case Kind::List:
      return "ARRAY";
    case Kind::Mapping:
      return "STRUCT";
    default:
      return "STRING";
  }
}

// Checks that an introspection function got `wanted` parameters (a method
// name when 1); `prefix` leads the fault text.
void expect_params(const List& params, std::size_t wanted, const std::string& prefix) {
  // Count checks come first, so the type check below only runs when exactly `wanted` items exist.
  // With wanted 1 and no parameters, the text reads "Format string requests 1 items from array,
  // but array has only 0 items."
  if (params.size() < wanted)
    throw WireFault{wire::kFaultIndexError, prefix + "Format string requests " + std::to_string(wanted) +
                                                " items from array, but array has only " +
                                                std::to_string(params.size()) + " items."};
  if (params.size() > wanted)
    throw WireFault{wire::kFaultIndexError, prefix + "Format string requests exactly " + std::to_string(wanted) +
                                                " items from array, but array has " + std::to_string(params.size()) +
                                                " items.  (A '*' at the end would avoid this failure)"};
  // Only a one-parameter function takes a method name, and that name must be text.
  if (wanted == 1 && !params[0].is_text())
    throw WireFault{wire::kFaultTypeError,
                    prefix + "Value of type " + wire_kind(params[0]) + " supplied where string type was expected."};
}

struct Introspection {
  const char* name;
  const char* signature;
  const char* help;
};

// Signatures use the letters that signature_type decodes. "A:" is an array result with no
// parameters, and "s:s" is a string result from one string.
constexpr Introspection kIntrospection[] = {
    {"system.listMethods", "A:", "Return an array of all available XML-RPC methods on this server."},
    {"system.methodHelp", "s:s", "Given the name of a method, return a help string."},
    {"system.methodSignature", "A:s",
     "Given the name of a method, return an array of legal signatures. Each signature is an array of strings.  The "
     "first item of each signature is the return type, and any others items are parameter types."},
};

const Introspection* introspection(std::string_view name) {
  for (const Introspection& f : kIntrospection)
    if (name == f.name) return &f;
  return nullptr;
}

const char* signature_type(char letter) {
  switch (letter) {
    case 'i':
      return "int";
    case 'b':
      return "boolean";
    case 'd':
      return "double";
    case 's':
      return "string";
    case '8':
      return "dateTime.iso8601";
    case '6':
      return "base64";
    case 'S':
      return "struct";
    case 'A':
      return "array";
    case 'n':
      return "nil";
    case 'I':
      return "i8";
    default:
      return "value";
  }
}

// "n:S,b:" as [["nil", "struct"], ["boolean"]]; "undef" when not stated.
Value signature_value(std::string_view signature) {
  // An empty signature answers with the text "undef", not an array.
  if (signature.empty()) return Value("undef");
  List all;
  while (true) {
    std::size_t comma = signature.find(',');
    std::string_view one = signature.substr(0, comma);
    List types;
    for (char c : one)
      if (c != ':') types.emplace_back(signature_type(c));
    all.emplace_back(std::move(types));
    if (comma == std::string_view::npos) break;
    signature.remove_prefix(comma + 1);
  }
  return Value(std::move(all));
}

// The method name is quoted only up to kQuotedName through wire::clip, so a huge name cannot swell
// the fault text.
std::string unknown_method(std::string_view name, const char* ending) {
  return "Method '" + wire::clip(name, kQuotedName) + "' " + ending;
}

// listMethods takes no parameters. methodHelp and methodSignature take one method name. Only
// methodSignature's faults carry the "Invalid parameter list.  " prefix.
Value introspect(const Introspection& f, const List& params, const Conductor::RequestTable& table) {
  const std::string_view name = f.name;
  if (name == "system.listMethods") {
    expect_params(params, 0, "");
    List names;
    // Introspection names come first, then the table's entries in the table's own order.
    for (const Introspection& g : kIntrospection) names.emplace_back(g.name);
    for (const auto& entry : table.entries()) names.emplace_back(entry.name);
    return Value(std::move(names));
  }
  const bool help = name == "system.methodHelp";
  expect_params(params, 1, help ? "" : "Invalid parameter list.  ");
  // expect_params has already proved that params[0] is text.
  const std::string& asked = params[0].as_text();
  // Introspection names are searched before the table, so a table entry with the same name is
  // never described.
  if (const Introspection* g = introspection(asked)) return help ? Value(g->help) : signature_value(g->signature);
  const auto* entry = table.find(asked);
  // An unknown name asked about reads "does not exist", while an unknown method called reads "not
  // defined".
  if (!entry) throw WireFault{wire::kFaultNoSuchMethod, unknown_method(asked, "does not exist")};
  return help ? Value(entry->help) : signature_value(entry->signature);
}

}  // namespace

// The catch clauses are tried in order, so the specific fault codes are written before the generic
// clauses can replace them with kGenericFaultCode. WireFault has no base class, so only its own
// clause or catch (...) can take it.
std::string answer_call(Conductor& conductor, std::string_view body, const Conductor::RequestTable& table) {
  try {
    const wire::MethodCall call = wire::parse_call(body);
    // Introspection is answered before the table lookup, so these functions exist whatever the
    // table holds.
    if (const Introspection* f = introspection(call.method))
      return wire::write_response(introspect(*f, call.params, table));
    const auto* entry = table.find(call.method);
    if (!entry) return wire::write_fault(wire::kFaultNoSuchMethod, unknown_method(call.method, "not defined"));
    return wire::write_response(conductor.run_request(*entry, call.params));
  } catch (const wire::CallParseError& e) {
    return wire::write_fault(wire::kFaultParseError, e.what());
  } catch (const WireFault& f) {
    return wire::write_fault(f.code, f.text);
  } catch (const RelvoError& e) {
    // A RelvoError without a fault string is written with empty text.
    return wire::write_fault(e.faultCode, e.faultString.value_or(""));
  } catch (const ValidationError& e) {
    return wire::write_fault(kGenericFaultCode, e.str());
  } catch (const std::exception& e) {  // std::bad_alloc included: this request fails, the server goes on
    return wire::write_fault(kGenericFaultCode, class_name_of(e) + ": " + e.what());
  } catch (...) {
    return wire::write_fault(kGenericFaultCode, "unknown error");
  }
}

}  // namespace relvo

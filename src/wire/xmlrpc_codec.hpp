// The XML-RPC wire form of the server: a call body read into Values, answers
// and faults written from Values.
//
// A call is parsed by pugixml (no recursion, no DTD, no entity other than the
// five predefined ones and character references) and read into Values in one
// walk with an explicit stack, within the limits below. Every text is checked
// to be UTF-8 made of characters that XML allows; characters beyond the Basic
// Multilingual Plane are kept exactly. Bodies in UTF-16 or UTF-32 (by byte
// order mark or declaration pattern) and in ISO-8859-1 (by declaration) are
// decoded; a body that declares any other encoding is refused.
//
// Value kinds on the wire:
//   <i4>, <int>, <i8>, <ex:i8>   -> integer (32 bits, 32 bits, 64 bits)
//   <boolean> 0 or 1              -> bool
//   <double>                      -> real
//   <string>, untyped <value>     -> text
//   <dateTime.iso8601>            -> date-time (YYYYMMDDTHH:MM:SS, dashes,
//                                    fraction and a final Z allowed)
//   <base64>                      -> bytes
//   <nil/>, <ex:nil/>             -> none
//   <array>, <struct>             -> list, mapping (member order kept; a
//                                    repeated name keeps its first place and
//                                    its last value)
// Answers write integers beyond 32 bits as <i8>, time spans and elements as
// their string form.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace relvo::wire {

// Fault codes of the XML-RPC layer itself; no server fault uses them.
inline constexpr int kFaultTypeError = -501;     // a parameter of the wrong kind
inline constexpr int kFaultIndexError = -502;    // the wrong number of parameters
inline constexpr int kFaultParseError = -503;    // not a proper XML-RPC call
inline constexpr int kFaultNoSuchMethod = -506;  // no method of that name

struct CallLimits {
  std::size_t max_nesting = 63;       // arrays and structs inside one another
  std::size_t max_params = 256;       // parameters of one call
  std::size_t max_members = 250'000;  // members of one struct
  std::size_t max_items = 1'000'000;  // items of one array
};

struct MethodCall {
  std::string method;
  List params;
};

// A body that is not a proper XML-RPC call; what() is the fault string to
// answer with, under kFaultParseError.
class CallParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a methodCall body. Throws CallParseError.
MethodCall parse_call(std::string_view body, const CallLimits& limits = {});

// The methodResponse texts.
std::string write_response(const Value& result);
std::string write_fault(int code, std::string_view text);
// A methodCall text, as a client sends it; parse_call reads it back equal.
std::string write_call(std::string_view method, const List& params);

// At most `max_bytes` of `text`, cut at a character boundary, with "..."
// appended when something was cut: for fault texts that quote what a client sent.
std::string clip(std::string_view text, std::size_t max_bytes);

}  // namespace relvo::wire

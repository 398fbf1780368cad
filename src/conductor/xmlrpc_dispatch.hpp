// The remote endpoint's dispatch: one XML-RPC call body in, the XML of its
// answer out.
//
// The call names a request of the request table, run through its wrapping
// (Conductor::run_request), or one of the three introspection functions
// served from the same table: system.listMethods, system.methodHelp and
// system.methodSignature. No other "system." function exists.
//
// Every failure becomes a fault; nothing escapes but std::bad_alloc when even
// a fault cannot be written:
//   a body that is no proper call      -503 (the XML-RPC layer's parse fault)
//   a method name that is not offered  -506 "Method 'x' not defined"
//   introspection given a wrong count  -502, a wrong kind -501
//   a server fault (RelvoError)        its own code and string
//   a validation error                 1, its string form
//   any other error                    1, "ClassName: message"
#pragma once

#include <string>
#include <string_view>

#include "conductor/conductor.hpp"
#include "wire/xmlrpc_codec.hpp"

namespace relvo {

// The generic fault code of an error that is no server fault.
inline constexpr int kGenericFaultCode = 1;

std::string answer_call(Conductor& conductor, std::string_view body,
                        const Conductor::RequestTable& table = Conductor::requests());

}  // namespace relvo

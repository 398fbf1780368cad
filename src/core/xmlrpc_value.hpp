// Conversion between our Value and xmlrpc-c's value, keeping the wire order of
// struct members both ways (xmlrpc_c::value_struct would sort the keys).
#pragma once

#include <xmlrpc-c/base.hpp>

#include "core/value.hpp"

namespace relvo {

// i4 and i8 become integers, nil becomes none, base64 becomes bytes.
Value from_xmlrpc(const xmlrpc_c::value& v);
// Integers outside 32 bits go out as i8; an element goes out in its string form.
xmlrpc_c::value to_xmlrpc(const Value& v);

}  // namespace relvo

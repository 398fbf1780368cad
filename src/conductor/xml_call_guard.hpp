// A cheap look at the XML of an incoming call before the XML-RPC parser sees
// it. The parser expands entities declared in a document type declaration
// (a few hundred bytes can grow into gigabytes) and builds and frees its
// element tree recursively (a body of deeply nested elements exhausts the
// stack). No XML-RPC call needs either, so both are refused here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relvo {

// Deeper than any call the XML-RPC layer accepts (it refuses values nested
// more than 64 levels, about 200 elements), far below what breaks it.
inline constexpr std::size_t kMaxCallXmlDepth = 1000;

// Empty when the call may go to the parser, else why it may not.
std::string check_call_xml(std::string_view xml, std::size_t max_depth = kMaxCallXmlDepth);

}  // namespace relvo

// Decoding of UTF-8 text, one sequence at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relvo {

// Decodes the UTF-8 sequence that starts at s[i] into `cp` and returns its
// length in bytes; returns 0 when it is not valid UTF-8 (a bad lead or
// continuation byte, a truncated or overlong sequence, a surrogate, or a code
// point beyond U+10FFFF). `i` must be less than s.size().
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD (the replacement character); valid text is unchanged.
std::string valid_utf8(std::string_view s);

}  // namespace relvo

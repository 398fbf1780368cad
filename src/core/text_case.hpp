// Lower and upper case of UTF-8 text, letter by letter.
#pragma once

#include <string>
#include <string_view>

namespace relvo {

// Every letter of `s` in its small or capital form (one code point for one:
// "É" becomes "é", a letter without a one-to-one form such as "ß" stays as
// it is). Bytes that are not valid UTF-8 are kept unchanged.
std::string lower_text(std::string_view s);
std::string upper_text(std::string_view s);

}  // namespace relvo

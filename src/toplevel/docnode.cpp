// Placeholder until the element base lands: the text forms of elements.
#include "core/value.hpp"

namespace relvo {
std::string element_text_form(const DocNode&) { return "<element>"; }
std::string element_type_name(const DocNode&) { return "<class 'object'>"; }
}  // namespace relvo

/*
 * Stamps the time the element is made and stores the given abort file path.
 */
#include "testscript/haltnote.hpp"

#include "core/pkgutils.hpp"

namespace relvo {

HaltNote::HaltNote(const std::string& abortfile) {
  set_tag("abort");
  set_field("time", get_time());
  set_field("abortfile", abortfile);
}

}  // namespace relvo

/*
 * Builds an empty tallysheet record whose eight count fields each start as empty text.
 */
#include "results/tallysheet.hpp"

namespace relvo {

TallySheet::TallySheet() {
  set_tag("tallysheet");
  for (const char* name : {"NumAbort", "NumPass", "NumBlock", "NumSkip", "NumPauses", "NumCleans",
                           "NumReloads", "NumCrashes"})
    set_field(name, "");
}

}  // namespace relvo

// A result summary record: the numbers of aborts, passes, blocks, skips,
// pauses, cleans, reloads and crashes of a run (non-negative whole numbers),
// each an empty text until assigned:
//   <tallysheet>
//     <NumAbort/> <NumPass>5</NumPass> ... <NumCrashes/>
//   </tallysheet>
#pragma once

#include "toplevel/docnode.hpp"

namespace relvo {

class TallySheet : public DocNode {
 public:
  TallySheet();

  std::string module_path() const override { return "oxbench.relvo.results.tallysheet"; }
};

}  // namespace relvo

// The report text of element trees, written straight from the elements.
//
// The text is the XML printer's form (core/xml_printer.hpp) of what
// DocNode::generate_dom() would build, but no XML tree of the whole report is
// built first: elements that follow the generic rule, leaves included (a
// result, a log-file slice), are written as they are walked, and only an
// element with a form of its own (such as a plain list of values) is built as
// a small XML tree and printed in place. The walk keeps its own stack, so the
// nesting of steps never bounds it.
//
// The text goes to a buffer that is handed to a sink in large chunks (a file
// being written), or, without a sink, is kept whole for the caller.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "toplevel/docnode.hpp"

namespace relvo {

class ReportText {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Without a sink the whole text stays in the buffer (take()).
  explicit ReportText(Sink sink = nullptr, std::size_t chunk = std::size_t{1} << 18);

  // The buffer the writers append to.
  std::string& buffer() { return buf_; }
  // Hands the buffer to the sink once it holds a chunk or more.
  void maybe_flush() {
    if (sink_ && buf_.size() >= chunk_) flush();
  }
  // Hands whatever the buffer holds to the sink (nothing without a sink).
  void flush();
  // The text written so far (the whole text when there is no sink).
  std::string take() { return std::move(buf_); }

  // Writes `node` with its subtree at `depth` (two blanks of indent per
  // level), each line ending in a line end.
  void element(const DocNode& node, std::size_t depth);

 private:
  Sink sink_;
  std::size_t chunk_;
  std::string buf_;
  pugi::xml_document scratch_;  // small trees of elements with a form of their own
};

}  // namespace relvo

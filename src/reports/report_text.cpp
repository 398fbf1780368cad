/*
 * Writes an element tree as indented XML into ReportText's buffer without building the whole tree.
 * element() keeps a deque of frames, one per open element, and each loop turn writes at most one
 * child of the top frame. Leaves are written whole. Elements with a form of their own are built in
 * the scratch document and printed. Any other element pushes a frame whose start tag stays
 * unclosed until a child is written (then ">") or the frame ends (then "/>"). The buffer is
 * offered to the sink on every turn, so a chunk may end inside a tag; the sink still receives one
 * continuous text.
 */
#include "reports/report_text.hpp"

#include <deque>
#include <optional>

#include "core/xml_printer.hpp"

namespace relvo {

namespace {

// One element being written: where its walk over its children stands.
struct Frame {
  const DocNode* node = nullptr;
  // The indent of the element's own tags; its children are written at depth + 1.
  std::size_t depth = 0;
  // The children list, or null to walk the own fields in order.
  const std::vector<std::string>* names = nullptr;
  std::size_t next = 0;
  // A list field being walked, with the field's name and the next item.
  const List* list = nullptr;
  std::string_view list_name;
  std::size_t list_next = 0;
  // A computed child (property) while it is written.
  std::optional<Value> computed;
  // Whether the start tag was closed with ">" (some content was written).
  bool open = false;
  // Keeps an element alive that only a computed child held.
  DocNodePtr hold = nullptr;
};

// Leaves the start tag without its ">" so that open_content or end_tag can choose ">" or "/>". An
// attribute value that is not text is converted with str() before it is escaped.
void start_tag(std::string& out, const DocNode& node, std::size_t depth) {
  indent(out, depth);
  out += '<';
  out += node.get_tag();
  if (const auto& attrs = node.get_attrs()) {
    for (const auto& a : *attrs) {
      out += ' ';
      out += a.key;
      out += "=\"";
      if (a.value.is_text()) append_escaped_xml(out, a.value.as_text());
      else append_escaped_xml(out, str(a.value));
      out += '"';
    }
  }
}

// Only the first content closes the start tag; later calls do nothing.
void open_content(std::string& out, Frame& f) {
  if (!f.open) {
    out += ">\n";
    f.open = true;
  }
}

// An element that wrote no content becomes "<tag .../>". Otherwise its end tag goes on a line of
// its own at the frame's depth.
void end_tag(std::string& out, const Frame& f) {
  if (!f.open) {
    out += "/>\n";
    return;
  }
  indent(out, f.depth);
  out += "</";
  out += f.node->get_tag();
  out += ">\n";
}

// A plain value as one element named `name`: <name>text</name> or <name/>.
void simple_element(std::string& out, Frame& f, std::string_view name, const Value& v) {
  open_content(out, f);
  indent(out, f.depth + 1);
  out += '<';
  out += name;
  std::string computed;
  // A text value is used in place. Any other value is converted into `computed`, which `text` then
  // refers to.
  if (!v.is_text()) computed = DocNode::simple_text(v);
  const std::string& text = v.is_text() ? v.as_text() : computed;
  // An empty text, for example an empty string value, gives "<name/>".
  if (text.empty()) {
    out += "/>\n";
    return;
  }
  out += '>';
  append_escaped_xml(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

// The buffer grows past a chunk before the next check, so a quarter more is reserved. Without a
// sink nothing is reserved, because the whole text stays in the buffer.
ReportText::ReportText(Sink sink, std::size_t chunk) : sink_(std::move(sink)), chunk_(chunk) {
  if (sink_) buf_.reserve(chunk_ + chunk_ / 4);
}

void ReportText::flush() {
  // Without a sink the text stays in the buffer for take().
  if (!sink_ || buf_.empty()) return;
  sink_(buf_);
  buf_.clear();
}

void ReportText::element(const DocNode& root, std::size_t root_depth) {
  std::string& out = buf_;
  // A deque keeps references to earlier frames valid when a frame is pushed. begin() receives &f
  // and pushes while the caller still holds f, which a vector's growth would invalidate.
  std::deque<Frame> stack;

  // Starts writing `child` under `parent` (null for the root element).
  auto begin = [&](const DocNode& child, Frame* parent, std::size_t depth, DocNodePtr hold = nullptr) {
    // A leaf needs no frame: its tag, its text and its end tag are written at once.
    if (auto text = child.leaf_text()) {
      if (parent) open_content(out, *parent);
      start_tag(out, child, depth);
      if (text->empty()) {
        out += "/>\n";
      } else {
        out += '>';
        append_escaped_xml(out, *text);
        out += "</";
        out += child.get_tag();
        out += ">\n";
      }
      return;
    }
    if (child.has_own_form()) {
      // scratch_ is reset after printing so that the next element with a form of its own starts
      // from an empty document. Nodes that are not elements are not printed.
      child.generate_dom(scratch_);
      for (const pugi::xml_node& e : scratch_.children()) {
        if (e.type() != pugi::node_element) continue;
        if (parent) open_content(out, *parent);
        print_xml_element(out, e, depth);
      }
      scratch_.reset();
      return;
    }
    if (parent) open_content(out, *parent);
    start_tag(out, child, depth);
    Frame& f = stack.emplace_back();
    f.node = &child;
    f.depth = depth;
    f.names = child.children_list();
    // When the child came from a property, `hold` is what keeps it alive until its frame is
    // popped.
    f.hold = std::move(hold);
  };

  begin(root, nullptr, root_depth);
  while (!stack.empty()) {
    maybe_flush();
    Frame& f = stack.back();
    const DocNode& node = *f.node;

    // A list is walked one item per turn. Element items begin child frames, plain items become
    // elements named after the list field, and none items write nothing.
    if (f.list) {
      if (f.list_next < f.list->size()) {
        const Value& item = (*f.list)[f.list_next++];
        if (item.is_element()) begin(*item.as_element(), &f, f.depth + 1);
        else if (!item.is_none()) simple_element(out, f, f.list_name, item);
        continue;
      }
      // The list may point into `computed`, so the pointer is cleared before the property value is
      // dropped.
      f.list = nullptr;
      f.computed.reset();
    }

    std::string_view name;
    const Value* v = nullptr;
    // Each listed name is looked up as a stored field first, then as a property. A name that is
    // neither throws FieldError.
    if (f.names) {
      if (f.next == f.names->size()) {
        end_tag(out, f);
        stack.pop_back();
        continue;
      }
      name = (*f.names)[f.next++];
      v = node.peek_field(name);
      if (!v) {
        // The property value lives in the frame so that `v`, and a list taken from it, stay valid
        // across later turns.
        f.computed = node.property(name);
        if (!f.computed)
          throw FieldError("'" + node.class_name() + "' object has no attribute '" + std::string(name) + "'");
        v = &*f.computed;
      }
    } else {
      const StoreView fields = node.fields();
      if (f.next == fields.size()) {
        end_tag(out, f);
        stack.pop_back();
        continue;
      }
      const StoreEntry entry = fields[f.next++];
      // Base names among the own fields are skipped and produce no output.
      if (DocNode::is_base_name(entry.key)) continue;
      name = entry.key;
      v = &entry.value;
    }

    if (v->is_none()) {
      f.computed.reset();
    } else if (v->is_element()) {
      DocNodePtr child = v->as_element();
      f.computed.reset();
      // The reference is taken before `child` is moved into the frame's hold, which keeps the
      // element alive after `computed` is dropped.
      const DocNode& node_ref = *child;
      begin(node_ref, &f, f.depth + 1, std::move(child));
    } else if (v->is_list()) {
      // Only the position is recorded here; the items are written on the following turns.
      f.list = &v->as_list();
      f.list_name = name;
      f.list_next = 0;
    } else {
      simple_element(out, f, name, *v);
      f.computed.reset();
    }
  }
}

}  // namespace relvo

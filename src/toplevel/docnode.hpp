// DocNode: the base of every report element.
//
// An element has an XML tag, an optional attribute map, a non-owning link to
// its parent, a started and a stopped flag, and an ordered store of named
// fields. The store keeps the order of first assignment (re-assigning keeps
// the place); that order is the order of the element's XML children unless
// the class or the element names its children explicitly.
//
// Timing: start() and stop() fill the fields `starttime`, `stoptime` and
// `runtime` that the element has, and never add one. A class that has
// `runtime` also has `starttime` and `stoptime`, and its constructor sets
// `starttime` to a date-time.
//
// Log-file slice: the element's log file is the element held in its own
// `logfile` field, or in the `logfile` field of the element in its `initinfo`
// field. start_logfile() records where the element's output starts in that
// file, stop_logfile() how much was written.
//
// Elements live in std::shared_ptr; fields and lists own their elements, the
// parent link does not.
//
// Writing a subclass:
//   class Foo : public DocNode {
//    public:
//     Foo() {
//       set_tag("foo");
//       set_field("name", "");                      // first child
//       set_field("xref", make_element<XRef>());  // second child
//     }
//     // set_args checks named values against this table, then stores them.
//     ArgsDef args_def() const override { return {{"name", 0, Kind::Text}}; }
//     std::string module_path() const override { return "oxbench.relvo.foo"; }
//   };
// A fixed child order independent of assignment order comes from overriding
// class_children() (or set_children() on one element); a computed child from
// property(). Classes with a form of their own override generate_dom() and
// has_own_form().
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "toplevel/field_store.hpp"
#include "core/tree_memory.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// Reading a field or property that the element does not have.
class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only view of the fields or of the attributes of an element, in
// order, as they read (defaults and children not made yet included, the
// latter as their class's shared default instance).
class StoreView {
 public:
  StoreView(const FieldStore& store, FieldStore::Space space) : store_(&store), space_(space) {}

  std::size_t size() const { return store_->count(space_); }
  bool empty() const { return size() == 0; }
  std::vector<std::string> keys() const { return store_->keys(space_); }
  bool contains(std::string_view name) const { return store_->contains(name, space_); }
  // Null when absent.
  const Value* find(std::string_view name) const { return store_->peek(name, space_); }
  // Throws std::out_of_range when absent.
  const Value& at(std::string_view name) const;
  // The value, or none when absent.
  Value get(std::string_view name) const;

  class iterator {
   public:
    iterator(const StoreView* view, std::size_t i) : view_(view), i_(i) {}
    StoreEntry operator*() const { return view_->store_->entry(i_, view_->space_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const StoreView* view_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  StoreEntry operator[](std::size_t i) const { return store_->entry(i, space_); }

 private:
  const FieldStore* store_;
  FieldStore::Space space_;
};

class DocNode {
 public:
  // The one date format of the XML reports (no sub-second part); written by
  // format_time_iso().
  static constexpr const char* date_format = "%Y-%m-%dT%H:%M:%S";
  static constexpr const char* NO_VALUE = "NA";
  static constexpr const char* NO_TAG = "notag";

  // Releases the elements it owns one after another, not recursively.
  virtual ~DocNode();
  DocNode(const DocNode&) = delete;
  DocNode& operator=(const DocNode&) = delete;

  // ------------------------------------------------------------ tag and attributes
  const std::string& get_tag() const;
  void set_tag(std::string_view tag) { store_.set_tag(intern_name(tag)); }
  // The XML attributes in the order of their first assignment; none when the
  // element has no attribute.
  std::optional<StoreView> get_attrs() const;
  // Assigns attributes: attrs().set("begin", 0). The first assignment of a
  // name fixes its place.
  class AttrSetter {
   public:
    explicit AttrSetter(DocNode& node) : node_(&node) {}
    void set(std::string_view name, Value v) { node_->store_.set(name, FieldStore::Attr, std::move(v)); }

   private:
    DocNode* node_;
  };
  AttrSetter attrs() { return AttrSetter(*this); }
  // Assigns each attribute of the mapping, in its order.
  void set_attrs(const Mapping& attrs);
  // An attribute that reads as `dflt` until assigned, costing nothing until then.
  void declare_attr(std::string_view name, Value dflt) {
    store_.declare(name, FieldStore::Attr, std::move(dflt));
  }

  // ------------------------------------------------------------ fields
  bool has_field(std::string_view name) const { return store_.contains(name, FieldStore::Field); }
  // The stored field; throws FieldError when the element has no such field.
  Value& field(std::string_view name);
  const Value& field(std::string_view name) const;
  // The stored field, or none when the element has no such field.
  Value get(std::string_view name) const;
  // Assigns a field; the first assignment fixes its place among the children.
  void set_field(std::string_view name, Value v) { store_.set(name, FieldStore::Field, std::move(v)); }
  // Declares a field that reads as `dflt` until assigned (a constant of the
  // class: a text, none, false, an empty list or mapping) and costs nothing
  // until then. Its place is fixed here, as by an assignment.
  void declare_field(std::string_view name, Value dflt) {
    store_.declare(name, FieldStore::Field, std::move(dflt));
  }
  // Declares a field holding a default-constructed T, made on first use.
  template <class T>
  void declare_child(std::string_view name) {
    store_.declare_child(name, child_maker<T>());
  }
  void declare_child(std::string_view name, const ChildMaker* maker) { store_.declare_child(name, maker); }
  // All own fields in the order of their first assignment, as they read.
  StoreView fields() const { return StoreView(store_, FieldStore::Field); }
  // A field as it reads, never making a child (the shared default instance of
  // its class stands for it): for writers that only read the tree. Null when
  // the element has no such field.
  const Value* peek_field(std::string_view name) const { return store_.peek(name, FieldStore::Field); }
  // The list held in a field; throws FieldError when absent, ValueKindError when no list.
  List& list_field(std::string_view name) { return field(name).as_list(); }
  const List& list_field(std::string_view name) const { return field(name).as_list(); }
  // The element held in a field, cast to T; null when absent, none or another class.
  template <class T = DocNode>
  std::shared_ptr<T> child_as(std::string_view name) const {
    const Value* v = store_.read(name, FieldStore::Field);
    return v ? v->element_as<T>() : nullptr;
  }

  // A value the class computes on reading (a property), named like a field.
  // Used for names in a children list that are not stored fields.
  virtual std::optional<Value> property(std::string_view name) const;
  // A stored field, else a property; throws FieldError when neither exists.
  Value read(std::string_view name) const;

  // ------------------------------------------------------------ children
  // A class-level list of child names; null when the class has none.
  virtual const std::vector<std::string>* class_children() const { return nullptr; }
  // An element's own list of child names; it takes precedence over the class's.
  void set_children(std::vector<std::string> names);
  bool has_children_list() const { return children_list() != nullptr; }
  // The element's or else the class's children list; null when neither has one.
  const std::vector<std::string>* children_list() const;
  // The names written as XML children, in order: the children list when
  // there is one, else the own fields less the base names.
  std::vector<std::string> get_children() const;
  // The base names that are never written as children (tag, attrs,
  // _isstarted, _isstopped, _parent).
  static bool is_base_name(std::string_view name);

  // ------------------------------------------------------------ parent
  void set_parent(const DocNodePtr& parent) { parent_ = parent; }
  DocNodePtr get_parent() const { return parent_.lock(); }
  template <class T>
  std::shared_ptr<T> parent_as() const {
    return std::dynamic_pointer_cast<T>(get_parent());
  }

  // ------------------------------------------------------------ names
  // The class name without namespace ("LogFile"); taken from the C++ type.
  virtual std::string class_name() const;
  // The dotted module path of the class ("oxbench.relvo.infra"); classes give
  // their own, the default is the package.
  virtual std::string module_path() const;
  // "<class 'oxbench.relvo.infra.LogFile'>", as messages name a value's type.
  std::string type_name() const;
  // The bare class name read off type_name(); "UnkownDocNode" when it has no dotted path.
  virtual std::string get_type_as_str() const;
  // The name of the element as a context.
  std::string ctx_name() const { return get_type_as_str(); }
  // How the element shows in messages: its bare class name unless the class says otherwise.
  virtual std::string text_form() const { return get_type_as_str(); }

  // ------------------------------------------------------------ timing
  // Sets `starttime` (when the element has it) to now truncated to the second.
  virtual void start();
  // Sets `stoptime` (when present) to now and `runtime` (when present) to the
  // difference of stop and start time, each truncated to the second.
  virtual void stop();
  // Set once an IdIndex has the element: a change of its id must then be
  // noted (IdIndex::note_id_change).
  void mark_indexed() { store_.set_flag(kIndexed, true); }
  bool indexed() const { return store_.flag(kIndexed); }
  bool isstarted() const { return store_.flag(kStarted); }
  bool isstopped() const { return store_.flag(kStopped); }
  // True when this element's `starttime` is earlier than the other's.
  // Throws when either has no date-time there.
  bool orders_before(const DocNode& other) const;

  // ------------------------------------------------------------ log-file slice
  // The `_logging` of the nearest element up the parent chain that has one,
  // else LoggingMode::SingleFile.
  Value get_logging_mode() const;
  // The element's log-file element, or null.
  DocNodePtr get_logfile() const;
  // The path of the log file, "" without one.
  std::string get_logfilepath() const;
  // Opens the slice: stores the path and the file's current size as `begin` (0 when unmeasurable).
  void start_logfile(const std::string& filepath);
  // Closes the slice: `size` becomes the growth of the file since `begin`,
  // or -1 (unknown) when the file cannot be measured.
  void stop_logfile();

  // ------------------------------------------------------------ XML
  // The attribute map with every value in its string form (empty without attributes).
  Mapping get_unicode_attrs() const;
  // Appends this element with its subtree as the last child of `parent`.
  virtual void generate_dom(pugi::xml_node parent) const;
  // True for a class whose generate_dom() is its own form rather than the
  // generic rule; every class that overrides generate_dom() says so here.
  // Writers that stream the generic rule without building the tree ask it.
  virtual bool has_own_form() const { return false; }
  // For a class whose form is one element holding only its attributes and a
  // text (written empty when the text is empty): that text. Such a class
  // overrides this rather than generate_dom(); nothing for other classes.
  virtual std::optional<std::string> leaf_text() const { return std::nullopt; }
  // Appends one child element `child` whose text is that field's value; returns it.
  pugi::xml_node generate_simple_elt_dom(pugi::xml_node parent, std::string_view child) const;
  // The text a simple value is written with: booleans "1"/"0", date-times in
  // date_format, time spans by format_timedelta, none "", others their string form.
  static std::string simple_text(const Value& v);

  // ------------------------------------------------------------ arguments
  // The argument table that set_args checks named values against; none by default.
  virtual ArgsDef args_def() const { return {}; }
  // Fills the element from named values. The usual rule, which this default
  // follows: check all values with ParamGuard::validate against args_def()
  // (unrestricted: names outside the table pass and are ignored), then store
  // each value of the table that was given, none included, in table order; a
  // mapping given for a field that holds an element goes to that element's
  // set_args (store_given_keep_none). A failed check stores nothing.
  virtual void set_args(const Mapping& args);
  // Whether the element's type takes named values at all. The few types
  // that have no setter (a batch run, a handler section and its init info)
  // say no: their set_args stores nothing, and requests that hand values on
  // to an element refuse or fail for them instead of dropping the values.
  virtual bool offers_setter() const { return true; }

 protected:
  DocNode() = default;

 private:
  // Flags kept in the store's spare bits.
  enum Flag : unsigned { kStarted = 0, kStopped = 1, kOwnChildren = 2, kIndexed = 3 };

  std::weak_ptr<DocNode> parent_;
  mutable FieldStore store_;  // reading a child not made yet makes it
};

// Orders elements by start time (for std::sort over element pointers).
struct ByStartTime {
  bool operator()(const DocNodePtr& a, const DocNodePtr& b) const { return a->orders_before(*b); }
};

// The integer value of a slice offset (`begin` or `size`): an integer as it
// is, a text when it is a decimal integer ("55", "-1"); nothing otherwise.
std::optional<std::int64_t> slice_offset(const Value& v);
// True for texts that slice_offset() accepts.
bool is_decimal_integer(std::string_view s);

}  // namespace relvo

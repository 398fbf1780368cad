#include "toplevel/docnode.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <typeinfo>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/pkgutils.hpp"
#include "core/xml_printer.hpp"
#include "toplevel/named_args.hpp"

namespace relvo {

namespace {

// Base names that are never written as children of an element.
constexpr std::string_view kExcludedNames[] = {"tag", "attrs", "_isstarted", "_isstopped", "_parent"};

// Element trees come from client requests; writing them recursively is bounded
// so a pathological nesting ends in an error instead of a stack overflow.
constexpr int kMaxWriteDepth = 2000;
thread_local int write_depth = 0;

struct WriteDepthGuard {
  WriteDepthGuard() {
    if (++write_depth > kMaxWriteDepth) {
      --write_depth;
      throw std::runtime_error("element tree nested deeper than " + std::to_string(kMaxWriteDepth) +
                               " levels");
    }
  }
  ~WriteDepthGuard() { --write_depth; }
  WriteDepthGuard(const WriteDepthGuard&) = delete;
  WriteDepthGuard& operator=(const WriteDepthGuard&) = delete;
};

}  // namespace

// ---------------------------------------------------------------- own children lists

namespace {

// The few elements that name their children themselves keep the list here,
// so that the others carry nothing for it.
struct OwnChildren {
  std::mutex lock;
  std::unordered_map<const DocNode*, std::vector<std::string>> lists;
};

OwnChildren& own_children() {
  static OwnChildren* table = new OwnChildren;  // never destroyed: elements may outlive static destruction
  return *table;
}

void forget_own_children(const DocNode* node) {
  OwnChildren& t = own_children();
  std::lock_guard<std::mutex> guard(t.lock);
  t.lists.erase(node);
}

}  // namespace

void DocNode::set_children(std::vector<std::string> names) {
  OwnChildren& t = own_children();
  std::lock_guard<std::mutex> guard(t.lock);
  t.lists[this] = std::move(names);
  store_.set_flag(kOwnChildren, true);
}

const std::vector<std::string>* DocNode::children_list() const {
  if (!store_.flag(kOwnChildren)) return class_children();
  OwnChildren& t = own_children();
  std::lock_guard<std::mutex> guard(t.lock);
  return &t.lists.at(this);  // a node's entry stays where it is until the node goes
}

// ---------------------------------------------------------------- lifetime

DocNode::~DocNode() {
  // Clients can nest steps inside steps to any depth. Left to the default,
  // releasing such a tree takes one nested destructor call per level and can
  // exhaust the stack. Instead the values are taken apart here in a loop: an
  // element that nothing else holds hands its own values to the same work
  // list before it goes, so its destructor finds nothing left to release.
  if (store_.flag(kOwnChildren)) forget_own_children(this);
  std::vector<Value> pending;
  store_.take_values(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    switch (v.kind()) {
      case Kind::Element:
        if (const DocNodePtr& child = v.as_element(); child.use_count() == 1) child->store_.take_values(pending);
        break;
      case Kind::List:
        for (Value& item : v.as_list()) pending.push_back(std::move(item));
        break;
      case Kind::Mapping:
        for (auto& e : v.as_mapping()) pending.push_back(std::move(e.value));
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- fields

const Value& StoreView::at(std::string_view name) const {
  if (const Value* v = find(name)) return *v;
  throw std::out_of_range("KeyError: " + quote(name));
}

Value StoreView::get(std::string_view name) const {
  const Value* v = find(name);
  return v ? *v : Value();
}

std::optional<StoreView> DocNode::get_attrs() const {
  if (store_.count(FieldStore::Attr) == 0) return std::nullopt;
  return StoreView(store_, FieldStore::Attr);
}

void DocNode::set_attrs(const Mapping& attrs) {
  for (const auto& e : attrs) store_.set(e.key, FieldStore::Attr, e.value);
}

Value& DocNode::field(std::string_view name) {
  if (Value* v = store_.find(name, FieldStore::Field)) return *v;
  throw FieldError("'" + class_name() + "' object has no attribute '" + std::string(name) + "'");
}

const Value& DocNode::field(std::string_view name) const {
  if (const Value* v = store_.read(name, FieldStore::Field)) return *v;
  throw FieldError("'" + class_name() + "' object has no attribute '" + std::string(name) + "'");
}

Value DocNode::get(std::string_view name) const {
  const Value* v = store_.read(name, FieldStore::Field);
  return v ? *v : Value();
}

std::optional<Value> DocNode::property(std::string_view) const { return std::nullopt; }

Value DocNode::read(std::string_view name) const {
  if (const Value* v = store_.read(name, FieldStore::Field)) return *v;
  if (auto p = property(name)) return *std::move(p);
  throw FieldError("'" + class_name() + "' object has no attribute '" + std::string(name) + "'");
}

bool DocNode::is_base_name(std::string_view name) {
  for (auto n : kExcludedNames)
    if (n == name) return true;
  return false;
}

std::vector<std::string> DocNode::get_children() const {
  if (const auto* list = children_list()) return *list;
  std::vector<std::string> names;
  for (std::string& name : store_.keys(FieldStore::Field))
    if (!is_base_name(name)) names.push_back(std::move(name));
  return names;
}

// ---------------------------------------------------------------- names

std::string DocNode::class_name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string full = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // Drop template arguments, then every enclosing namespace or class.
  if (auto lt = full.find('<'); lt != std::string::npos) full.erase(lt);
  if (auto colons = full.rfind("::"); colons != std::string::npos) full.erase(0, colons + 2);
  return full;
}

std::string DocNode::module_path() const { return "oxbench.relvo"; }

std::string DocNode::type_name() const {
  std::string module = module_path();
  std::string qualified = module.empty() ? class_name() : module + "." + class_name();
  return "<class '" + qualified + "'>";
}

std::string DocNode::get_type_as_str() const {
  // The part of the printed type between the last dot of its qualified name
  // and the closing "'>"; the same as searching "<.*\.(.*)'>".
  std::string printed = type_name();
  auto open = printed.find('<');
  auto close = printed.rfind("'>");
  if (open != std::string::npos && close != std::string::npos && close > open) {
    auto dot = printed.rfind('.', close - 1);
    if (dot != std::string::npos && dot > open) return printed.substr(dot + 1, close - dot - 1);
  }
  return "UnkownDocNode";
}

// ---------------------------------------------------------------- timing

void DocNode::start() {
  if (has_field("starttime")) set_field("starttime", truncate_seconds(get_time()));
  store_.set_flag(kStarted, true);
}

const std::string& DocNode::get_tag() const {
  static const std::string* no_tag = intern_name(NO_TAG);
  const std::string* t = store_.tag();
  return t ? *t : *no_tag;
}

void DocNode::stop() {
  if (has_field("stoptime")) {
    DateTime stoptime = get_time();
    set_field("stoptime", stoptime);
    if (has_field("runtime")) {
      // Fails (leaving the stopped flag false) when the class broke the rule
      // that an element with a run time carries a start time.
      DateTime starttime = field("starttime").as_datetime();
      set_field("runtime", TimeSpan(truncate_seconds(stoptime) - truncate_seconds(starttime)));
    }
  }
  store_.set_flag(kStopped, true);
  // A stopped element seldom gets more items: its lists take only the room they need.
  store_.shrink_lists();
}

bool DocNode::orders_before(const DocNode& other) const {
  return field("starttime").as_datetime() < other.field("starttime").as_datetime();
}

// ---------------------------------------------------------------- log-file slice

Value DocNode::get_logging_mode() const {
  // Parent links are set by the server; a visited set keeps a mistaken cycle
  // from looping forever.
  std::unordered_set<const DocNode*> seen;
  DocNodePtr keep;  // keeps the current ancestor alive while it is read
  const DocNode* node = this;
  while (node && seen.insert(node).second) {
    if (const Value* mode = node->store_.read("_logging", FieldStore::Field)) return *mode;
    keep = node->get_parent();
    node = keep.get();
  }
  return logging_mode_value(LoggingMode::SingleFile);
}

DocNodePtr DocNode::get_logfile() const {
  if (has_field("logfile")) return child_as<DocNode>("logfile");
  if (auto info = child_as<DocNode>("initinfo")) return info->child_as<DocNode>("logfile");
  return nullptr;
}

std::string DocNode::get_logfilepath() const {
  auto lf = get_logfile();
  if (!lf) return "";
  const Value* path = lf->store_.read("filepath", FieldStore::Field);
  if (!path || path->is_none()) return "";
  return path->is_text() ? path->as_text() : str(*path);
}

void DocNode::start_logfile(const std::string& filepath) {
  auto lf = get_logfile();
  if (!lf) return;
  lf->set_field("filepath", filepath);
  std::int64_t begin = 0;
  try {
    begin = get_file_size(filepath);
  } catch (const std::exception&) {
    begin = 0;
  }
  lf->attrs().set("begin", begin);
}

void DocNode::stop_logfile() {
  auto lf = get_logfile();
  if (!lf) return;
  std::optional<std::int64_t> measured;
  const Value* path = lf->store_.read("filepath", FieldStore::Field);
  if (path && path->is_text()) {
    try {
      measured = get_file_size(path->as_text());
    } catch (const std::exception&) {
      measured.reset();
    }
  }
  std::optional<std::int64_t> begin;
  if (const Value* b = lf->store_.peek("begin", FieldStore::Attr)) begin = slice_offset(*b);
  // A file that cannot be measured, or a start that is not known, leaves the
  // size unknown (-1) rather than a made-up negative length; so does a start
  // too far off for the difference to be an integer (clients set `begin`).
  std::int64_t size = -1;
  if (measured && begin && __builtin_sub_overflow(*measured, *begin, &size)) size = -1;
  lf->attrs().set("size", size);
}

// ---------------------------------------------------------------- XML

Mapping DocNode::get_unicode_attrs() const {
  Mapping out;
  for (const StoreEntry& e : StoreView(store_, FieldStore::Attr)) out.set(e.key, str(e.value));
  return out;
}

std::string DocNode::simple_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return v.as_bool() ? "1" : "0";
    case Kind::None: return "";
    case Kind::DateTime: return format_time_iso(v.as_datetime());
    case Kind::TimeSpan: return format_timedelta(v.as_timespan());
    default: return str(v);
  }
}

pugi::xml_node DocNode::generate_simple_elt_dom(pugi::xml_node parent, std::string_view child) const {
  std::string text = simple_text(read(child));
  pugi::xml_node e = append_xml_element(parent, child);
  set_xml_text(e, text);
  return e;
}

void DocNode::generate_dom(pugi::xml_node parent) const {
  WriteDepthGuard guard;
  pugi::xml_node e = append_xml_element(parent, get_tag());
  for (const auto& a : get_unicode_attrs()) append_xml_attribute(e, a.key, a.value.as_text());
  if (auto text = leaf_text()) {
    if (!text->empty()) set_xml_text(e, *text);
    return;
  }
  for (const std::string& name : get_children()) {
    const Value* v = store_.peek(name, FieldStore::Field);
    std::optional<Value> computed;
    if (!v) {
      computed = property(name);
      if (!computed)
        throw FieldError("'" + class_name() + "' object has no attribute '" + name + "'");
      v = &*computed;
    }
    if (v->is_none()) continue;
    if (v->is_element()) {
      v->as_element()->generate_dom(e);
    } else if (v->is_list()) {
      // Items stand directly inside the element; plain items are written as
      // elements named after the field.
      for (const Value& item : v->as_list()) {
        if (item.is_element()) {
          item.as_element()->generate_dom(e);
        } else if (!item.is_none()) {
          std::string text = simple_text(item);
          set_xml_text(append_xml_element(e, name), text);
        }
      }
    } else {
      std::string text = simple_text(*v);
      set_xml_text(append_xml_element(e, name), text);
    }
  }
}

// ---------------------------------------------------------------- arguments

void DocNode::set_args(const Mapping& args) {
  ArgsDef table = args_def();
  if (table.empty()) return;
  ParamGuard::validate(table, args);
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const ArgRow& row : table) names.push_back(row.name);
  store_given_keep_none(*this, args, names);
}

// ---------------------------------------------------------------- helpers

bool is_decimal_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::int64_t> slice_offset(const Value& v) {
  if (v.is_integer()) return v.as_int();
  if (!v.is_text()) return std::nullopt;
  std::string_view s = v.as_text();
  if (!is_decimal_integer(s)) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- value forms

std::string element_text_form(const DocNode& e) { return e.text_form(); }
std::string element_type_name(const DocNode& e) { return e.type_name(); }

}  // namespace relvo

// Kinds of execution context: one table of what the server knows of each.
//
// A context is a report element that a start request pushed on a client's
// stack. Its kind is the class of that element. For every kind the table in
// context_kind.cpp holds, in one row:
//   - the class path that refusal messages print
//     ("<class 'oxbench.relvo.testscript.trial.Trial'>");
//   - its rank in the ranking that the lenient recovery of a misplaced stop
//     uses (a lower rank is a level above a higher one), or none;
//   - whether it is a leaf: a context that sits inside contexts of several
//     kinds and never encloses another one;
//   - how _stop_ctx closes it (for stop_client and the lenient recovery): a
//     stop request given only the caller's identity, or the handler-section
//     core;
//   - the tags of its contexts, each with the stop request that the open-
//     context clean-up calls for that tag, and how the clean-up hands it the
//     errored result.
// Adding a kind is an enumerator below and its row there.
//
// A CtxRef is what a refusal message or a ranking receives: nothing, an
// element, a kind, or a plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace relvo {

enum class CtxKind {
  TestSuite,
  BatchRun,
  TestScript,
  BaseTrial,
  Trial,
  Probe,
  Stanza,
  Clause,
  Stride,
  LXHandler,
  InfraHandlerSection,
  Clean,
};

// How the open-context clean-up hands the errored result to the stop request
// of a tag.
enum class CleanupResult {
  // With the caller's identity, in the mapping of the stop request.
  InStop,
  // To set_result first, then the stop request without it: the stop request
  // (a common section's) would store and count it a second time.
  SetFirst,
};

// The stop request of the contexts of one tag, as the clean-up calls it.
struct TagStop {
  std::string_view tag;
  std::string_view request;
  CleanupResult result = CleanupResult::InStop;
};

// How _stop_ctx closes a context of a kind.
struct KindStop {
  enum By { Request, HandlerCore, Nothing } by = Nothing;
  std::string_view request;  // the stop request, for By::Request
};

// "Trial"
std::string_view kind_bare_name(CtxKind k);
// "oxbench.relvo.testscript.trial.Trial"
std::string_view kind_class_path(CtxKind k);
// "<class 'oxbench.relvo.testscript.trial.Trial'>"
std::string kind_text_form(CtxKind k);

// Whether the element is of that kind or of a kind derived from it.
bool is_kind(const DocNode& e, CtxKind k);
inline bool is_kind(const DocNodePtr& e, CtxKind k) { return e && is_kind(*e, k); }
// The kind of exactly the element's own type; none for a derived or other type.
std::optional<CtxKind> exact_kind(const DocNode& e);
// The bare name of the element's own type ("Trial", "Stanza").
std::string bare_type_name(const DocNode& e);

// The rank of a kind; none for the kinds that cannot be ranked.
std::optional<int> kind_rank(CtxKind k);
// The ranking: index 0, none, stands for the absence of a current context;
// each other index holds the kind of that rank.
const std::vector<std::optional<CtxKind>>& ranking();
// Whether the element is of a leaf kind (or a kind derived from one).
bool is_leaf_element(const DocNode& e);
// How _stop_ctx closes the element: the first kind in table order that the
// element is of and that is closed at all decides.
KindStop stop_of_element(const DocNode& e);
// The clean-up's stop of contexts tagged `tag`; null for a tag no kind has.
const TagStop* stop_of_tag(std::string_view tag);
// The tags of the nine handler-section kinds with their stop requests, from
// the table of handler kinds (conductor_handlers.cpp).
const std::vector<TagStop>& handler_section_tags();

class CtxRef {
 public:
  // Nothing (no context at all), printed "None".
  CtxRef() = default;
  CtxRef(std::nullptr_t) {}
  CtxRef(DocNodePtr e) {
    if (e) v_ = std::move(e);
  }
  template <class T>
  requires std::is_base_of_v<DocNode, T> CtxRef(std::shared_ptr<T> e) : CtxRef(DocNodePtr(std::move(e))) {}
  CtxRef(CtxKind k) : v_(k) {}
  CtxRef(std::string text) : v_(std::move(text)) {}
  CtxRef(const char* text) : v_(std::string(text)) {}

  // A value that was not given at all, as opposed to nothing.
  static CtxRef absent() {
    CtxRef r;
    r.v_ = Absent{};
    return r;
  }
  bool is_absent() const { return std::holds_alternative<Absent>(v_); }
  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  // Null unless an element.
  DocNodePtr element() const;
  std::optional<CtxKind> kind() const;

  // The printed form in messages: "None", the element's text form, the
  // kind's class text form, or the text unchanged.
  std::string text() const;

 private:
  struct Absent {};
  std::variant<std::monostate, DocNodePtr, CtxKind, std::string, Absent> v_;
};

}  // namespace relvo

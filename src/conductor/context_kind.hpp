// Kinds of execution context, as the context requests test, rank and name them.
//
// A request that refuses a call names the kind it would have started or
// stopped ("<class 'oxbench.relvo.testscript.trial.Trial'>"), and the lenient
// recovery of a misplaced stop ranks kinds against the current context. A
// CtxRef is what such a message or ranking receives: nothing, an element, a
// kind, or a plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

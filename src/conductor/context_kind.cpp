#include "conductor/context_kind.hpp"

#include <array>
#include <typeinfo>

#include "handlers.hpp"
#include "testscript/basetrial.hpp"
#include "testscript/clause.hpp"
#include "testscript/probe.hpp"
#include "testscript/stanza.hpp"
#include "testscript/stride.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "testsuite/batchrun.hpp"
#include "testsuite/clean.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {

namespace {

struct KindInfo {
  CtxKind kind;
  std::string_view bare;
  std::string_view path;
  bool (*is_a)(const DocNode&);
  bool (*is_exactly)(const DocNode&);
};

template <class T>
bool is_a(const DocNode& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}
template <class T>
bool is_exactly(const DocNode& e) {
  return typeid(e) == typeid(T);
}

// The class paths are those under which the report package places each type.
constexpr std::array<KindInfo, 12> kKinds{{
    {CtxKind::TestSuite, "TestSuite", "oxbench.relvo.testsuite.TestSuite", is_a<TestSuite>,
     is_exactly<TestSuite>},
    {CtxKind::BatchRun, "BatchRun", "oxbench.relvo.testsuite.batchrun.BatchRun", is_a<BatchRun>,
     is_exactly<BatchRun>},
    {CtxKind::TestScript, "TestScript", "oxbench.relvo.testscript.TestScript", is_a<TestScript>,
     is_exactly<TestScript>},
    {CtxKind::BaseTrial, "BaseTrial", "oxbench.relvo.testscript.basetrial.BaseTrial", is_a<BaseTrial>,
     is_exactly<BaseTrial>},
    {CtxKind::Trial, "Trial", "oxbench.relvo.testscript.trial.Trial", is_a<Trial>, is_exactly<Trial>},
    {CtxKind::Probe, "Probe", "oxbench.relvo.testscript.probe.Probe", is_a<Probe>, is_exactly<Probe>},
    {CtxKind::Stanza, "Stanza", "oxbench.relvo.testscript.stanza.Stanza", is_a<Stanza>, is_exactly<Stanza>},
    {CtxKind::Clause, "Clause", "oxbench.relvo.testscript.clause.Clause", is_a<Clause>, is_exactly<Clause>},
    {CtxKind::Stride, "Stride", "oxbench.relvo.testscript.stride.Stride", is_a<Stride>, is_exactly<Stride>},
    {CtxKind::LXHandler, "LXHandler", "oxbench.relvo.handlers.LXHandler", is_a<LXHandler>,
     is_exactly<LXHandler>},
    {CtxKind::InfraHandlerSection, "InfraHandlerSection", "oxbench.relvo.handlers.InfraHandlerSection",
     is_a<InfraHandlerSection>, is_exactly<InfraHandlerSection>},
    {CtxKind::Clean, "Clean", "oxbench.relvo.clean.Clean", is_a<Clean>, is_exactly<Clean>},
}};

const KindInfo& info(CtxKind k) { return kKinds[static_cast<std::size_t>(k)]; }

}  // namespace

std::string_view kind_bare_name(CtxKind k) { return info(k).bare; }
std::string_view kind_class_path(CtxKind k) { return info(k).path; }
std::string kind_text_form(CtxKind k) { return "<class '" + std::string(info(k).path) + "'>"; }

bool is_kind(const DocNode& e, CtxKind k) { return info(k).is_a(e); }

std::optional<CtxKind> exact_kind(const DocNode& e) {
  for (const auto& i : kKinds)
    if (i.is_exactly(e)) return i.kind;
  return std::nullopt;
}

std::string bare_type_name(const DocNode& e) { return e.class_name(); }

DocNodePtr CtxRef::element() const {
  if (auto p = std::get_if<DocNodePtr>(&v_)) return *p;
  return nullptr;
}

std::optional<CtxKind> CtxRef::kind() const {
  if (auto p = std::get_if<CtxKind>(&v_)) return *p;
  return std::nullopt;
}

std::string CtxRef::text() const {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(const DocNodePtr& e) const { return e->text_form(); }
    std::string operator()(CtxKind k) const { return kind_text_form(k); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Absent&) const { return "None"; }
  } visit;
  return std::visit(visit, v_);
}

}  // namespace relvo

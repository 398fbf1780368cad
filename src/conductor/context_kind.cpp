/*
 * Answers every question about context kinds from one table that holds a row per kind: a loose and
 * an exact type test, the class path, the rank, the leaf flag, how the kind is stopped, and its
 * tags with their stop requests. The rows are built once, on first use, and checked to be in
 * CtxKind order, so a kind can index its own row directly. The ranking is derived from the ranks
 * in the rows and is checked for clashes and gaps. Queries about an element scan the rows in table
 * order, so when one kind derives from another, the earlier row decides.
 */
#include "conductor/context_kind.hpp"

#include <stdexcept>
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

// is_a also accepts derived types, while is_exactly accepts only the type itself; an empty rank
// marks a kind that cannot be ranked.
struct KindRow {
  CtxKind kind;
  bool (*is_a)(const DocNode&);
  bool (*is_exactly)(const DocNode&);
  std::string_view class_path;
  std::optional<int> rank;
  bool leaf;
  KindStop stop;
  std::vector<TagStop> tags;
};

template <class T>
bool is_a(const DocNode& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}
template <class T>
bool is_exactly(const DocNode& e) {
  // typeid of a polymorphic reference is its dynamic type, so a Trial is never exactly a
  // BaseTrial.
  return typeid(e) == typeid(T);
}

constexpr std::optional<int> kNoRank;
constexpr bool kLeaf = true;
constexpr bool kEncloses = false;
constexpr KindStop by_request(std::string_view request) { return {KindStop::Request, request}; }
constexpr KindStop kByHandlerCore{KindStop::HandlerCore, {}};
// BaseTrial's row carries this, so stop_of_element skips it and a Trial falls through to the Trial
// row.
constexpr KindStop kNotClosed{KindStop::Nothing, {}};
// Used by the common sections, whose stop requests would otherwise store and count the errored
// result twice.
constexpr CleanupResult kSetFirst = CleanupResult::SetFirst;

// One row per kind, in the order of CtxKind. The class paths are those under
// which the report package places each type. The order of the rows is also
// the order in which _stop_ctx tests a context's kinds.
std::vector<KindRow> build_kinds() {
  // clang-format off
  std::vector<KindRow> rows{
    {CtxKind::TestSuite, is_a<TestSuite>, is_exactly<TestSuite>,
     "oxbench.relvo.testsuite.TestSuite", 1, kEncloses, by_request("stop_testsuite"),
     {{"testsuite", "stop_testsuite"}}},
    {CtxKind::BatchRun, is_a<BatchRun>, is_exactly<BatchRun>,
     "oxbench.relvo.testsuite.batchrun.BatchRun", 2, kEncloses, by_request("stop_batchrun"),
     {{"batchrun", "stop_batchrun"}}},
    {CtxKind::TestScript, is_a<TestScript>, is_exactly<TestScript>,
     "oxbench.relvo.testscript.TestScript", 3, kEncloses, by_request("stop_testscript"),
     {{"testscript", "stop_testscript"}}},
    {CtxKind::BaseTrial, is_a<BaseTrial>, is_exactly<BaseTrial>,
     "oxbench.relvo.testscript.basetrial.BaseTrial", kNoRank, kEncloses, kNotClosed,
     {}},
    {CtxKind::Trial, is_a<Trial>, is_exactly<Trial>,
     "oxbench.relvo.testscript.trial.Trial", 4, kEncloses, by_request("stop_testcase"),
     {{"testcase", "stop_testcase"}}},
    {CtxKind::Probe, is_a<Probe>, is_exactly<Probe>,
     "oxbench.relvo.testscript.probe.Probe", 5, kEncloses, by_request("stop_subtest"),
     {{"subtest", "stop_subtest"}}},
    {CtxKind::Stanza, is_a<Stanza>, is_exactly<Stanza>,
     "oxbench.relvo.testscript.stanza.Stanza", 6, kEncloses, by_request("stop_stanza"),
     {{"section", "stop_stanza"},
      {"setup", "stop_stanza"},
      {"cleanup", "stop_stanza"},
      {"commonSetup", "stop_commonsetup", kSetFirst},
      {"commonVerify", "stop_commonverify", kSetFirst},
      {"commonCleanup", "stop_commoncleanup", kSetFirst},
      {"commonModify", "stop_commonmodify", kSetFirst}}},
    {CtxKind::Clause, is_a<Clause>, is_exactly<Clause>,
     "oxbench.relvo.testscript.clause.Clause", 7, kEncloses, by_request("stop_clause"),
     {{"subSection", "stop_clause"}}},
    {CtxKind::Stride, is_a<Stride>, is_exactly<Stride>,
     "oxbench.relvo.testscript.stride.Stride", kNoRank, kEncloses, by_request("stop_stride"),
     {{"step", "stop_stride"}}},
    {CtxKind::LXHandler, is_a<LXHandler>, is_exactly<LXHandler>,
     "oxbench.relvo.handlers.LXHandler", kNoRank, kLeaf, by_request("stop_lxhandler"),
     {{"lxhandler", "stop_lxhandler"}}},
    {CtxKind::InfraHandlerSection, is_a<InfraHandlerSection>, is_exactly<InfraHandlerSection>,
     "oxbench.relvo.handlers.InfraHandlerSection", kNoRank, kLeaf, kByHandlerCore,
     handler_section_tags()},
    {CtxKind::Clean, is_a<Clean>, is_exactly<Clean>,
     "oxbench.relvo.clean.Clean", kNoRank, kLeaf, by_request("stop_clean"),
     {{"clean", "stop_clean"}}},
  };
  // clang-format on
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (static_cast<std::size_t>(rows[i].kind) != i)
      throw std::logic_error("context kind rows are not in the order of CtxKind");
  return rows;
}

const std::vector<KindRow>& kinds() {
  // A function-local static is built once, on the first call; if build_kinds throws, the next call
  // tries again.
  static const std::vector<KindRow> rows = build_kinds();
  return rows;
}

// .at throws std::out_of_range for a value outside the table instead of reading past it.
const KindRow& row(CtxKind k) { return kinds().at(static_cast<std::size_t>(k)); }

std::vector<std::optional<CtxKind>> build_ranking() {
  // Starts with one empty slot because index 0 stands for having no context.
  std::vector<std::optional<CtxKind>> out(1);
  for (const KindRow& r : kinds()) {
    if (!r.rank) continue;
    // With ranks 1 to 7, from TestSuite to Clause, the vector grows to size 8; kinds without a
    // rank, such as BaseTrial, Stride, the handlers and Clean, are skipped.
    const auto at = static_cast<std::size_t>(*r.rank);
    if (at == 0) throw std::logic_error("rank 0 stands for no context");
    if (out.size() <= at) out.resize(at + 1);
    if (out[at]) throw std::logic_error("two context kinds of one rank");
    out[at] = r.kind;
  }
  // Ranks 1, 2 and 4 would leave index 3 empty, and this loop would throw.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (!out[i]) throw std::logic_error("a gap in the ranking of context kinds");
  return out;
}

}  // namespace

std::string_view kind_class_path(CtxKind k) { return row(k).class_path; }

std::string_view kind_bare_name(CtxKind k) {
  std::string_view path = kind_class_path(k);
  // For "oxbench.relvo.testscript.trial.Trial", rfind finds the last dot and +1 gives "Trial";
  // with no dot, npos+1 wraps to 0 and the whole path is returned.
  return path.substr(path.rfind('.') + 1);
}

std::string kind_text_form(CtxKind k) { return "<class '" + std::string(kind_class_path(k)) + "'>"; }

bool is_kind(const DocNode& e, CtxKind k) { return row(k).is_a(e); }

std::optional<CtxKind> exact_kind(const DocNode& e) {
  // Each exact test compares typeid, so at most one row can match, and a derived type that is not
  // in the table gives none.
  for (const KindRow& r : kinds())
    if (r.is_exactly(e)) return r.kind;
  return std::nullopt;
}

std::string bare_type_name(const DocNode& e) { return e.class_name(); }

std::optional<int> kind_rank(CtxKind k) { return row(k).rank; }

const std::vector<std::optional<CtxKind>>& ranking() {
  static const std::vector<std::optional<CtxKind>> r = build_ranking();
  return r;
}

bool is_leaf_element(const DocNode& e) {
  // Only LXHandler, InfraHandlerSection and Clean are marked as leaves, and an element derived
  // from any of them counts as one too.
  for (const KindRow& r : kinds())
    if (r.leaf && r.is_a(e)) return true;
  return false;
}

KindStop stop_of_element(const DocNode& e) {
  // For a Trial, the TestSuite, BatchRun and TestScript rows do not match, BaseTrial matches but
  // is not closed, and the Trial row gives stop_testcase.
  for (const KindRow& r : kinds())
    if (r.stop.by != KindStop::Nothing && r.is_a(e)) return r.stop;
  // Reached when the element is of no closed kind, for example exactly a BaseTrial.
  return kNotClosed;
}

const TagStop* stop_of_tag(std::string_view tag) {
  // Returns the first match in table order; a handler section's tags come from
  // handler_section_tags, and the pointer stays valid because the rows are static.
  for (const KindRow& r : kinds())
    for (const TagStop& t : r.tags)
      if (t.tag == tag) return &t;
  return nullptr;
}

DocNodePtr CtxRef::element() const {
  // get_if gives null when the variant holds any other alternative, so a kind, a text, nothing or
  // absent all give null here.
  if (auto p = std::get_if<DocNodePtr>(&v_)) return *p;
  return nullptr;
}

std::optional<CtxKind> CtxRef::kind() const {
  if (auto p = std::get_if<CtxKind>(&v_)) return *p;
  return std::nullopt;
}

std::string CtxRef::text() const {
  // The overloads cover every alternative of the variant; nothing and absent both print "None", so
  // only is_absent tells them apart.
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    // The element is never null here, because the constructor stores only non-null pointers and
    // leaves nothing in place of a null one.
    std::string operator()(const DocNodePtr& e) const { return e->text_form(); }
    std::string operator()(CtxKind k) const { return kind_text_form(k); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Absent&) const { return "None"; }
  } visit;
  return std::visit(visit, v_);
}

}  // namespace relvo

/*
 * Collects a context's run information. Aborts, errors, custom tags and pauses go into list
 * fields, while comments and diagnostics go into two PlainSeq children made by cached makers.
 * set_args validates every key, builds each new entry, and only then files them in a fixed order;
 * unpause stops the newest pause still running.
 */
#include "runinfo/runinfo.hpp"

#include "infra.hpp"
#include "runinfo/abort.hpp"
#include "runinfo/customtag.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/plainseq.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

namespace {

// The comment and diagnostic lists, made when first used.
template <const char* Tag>
const ChildMaker* seq_maker() {
  // Each instantiation of seq_maker has its own static maker, so comment and diag never share one.
  static const ChildMaker maker{[] { return DocNodePtr(make_element<PlainSeq>(Tag)); },
                                []() -> const Value& {
                                  // The prototype is made lazily on first request from this same
                                  // maker's make function, then reused for every later call.
                                  static const Value proto = make_prototype(seq_maker<Tag>()->make);
                                  return proto;
                                }};
  return &maker;
}
constexpr char kComment[] = "comment";
constexpr char kDiag[] = "diag";

}  // namespace

RunInfo::RunInfo() {
  set_tag("runinfo");
  declare_field("aborts", List{});
  declare_child("comments", seq_maker<kComment>());
  declare_child("diags", seq_maker<kDiag>());
  declare_field("errors", List{});
  declare_field("customtags", List{});
  declare_field("pauses", List{});
}

namespace {

List items_of(const DocNodePtr& seq) {
  // A child that is null or not a PlainSeq gives an empty list instead of failing.
  if (auto p = std::dynamic_pointer_cast<PlainSeq>(seq)) return p->items();
  return {};
}

}  // namespace

List RunInfo::comment_items() const { return items_of(comments()); }
List RunInfo::diag_items() const { return items_of(diags()); }

void RunInfo::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"abort", 0, Kind::Mapping},     {"comment", 0, Kind::Text},
      {"diag", 0, Kind::Text},         {"error", 0, Kind::Mapping},
      {"customtag", 0, Kind::Mapping}, {"customTag", 0, Kind::Mapping},
      {"pause", 0, Kind::Mapping},     {"unpause", 0, {Kind::Int, Kind::Text}},
  };
  ParamGuard::validate(table, args);

  // Builds the entry for `key` and fills it with the given mapping; nothing is
  // filed until every entry of the call has been built.
  auto build = [&]<class T>(const char* key, std::shared_ptr<T>& entry) {
    // Keys that are absent or given as none leave the entry null, so nothing is filed for them.
    if (const Value* v = given_not_none(args, key)) {
      entry = make_element<T>();
      // The Mapping kind was checked by validate above, so reading the value as a mapping matches
      // what the table allowed.
      entry->set_args(v->as_mapping());
    }
  };
  std::shared_ptr<Abort> abort;
  std::shared_ptr<ErrorType> error;
  // Both spellings are accepted and each builds its own entry, so giving both files two custom
  // tags, the customtag one first.
  std::shared_ptr<CustomTag> customtag, customTag;
  std::shared_ptr<Pause> pause;
  build("abort", abort);
  build("error", error);
  build("customtag", customtag);
  build("customTag", customTag);
  build("pause", pause);

  if (abort) list_field("aborts").push_back(abort);
  if (const Value* v = given_not_none(args, "comment")) {
    // The cast relies on the constructor having declared comments with the PlainSeq maker; diags
    // below relies on the same.
    std::static_pointer_cast<PlainSeq>(comments())->append(*v);
  }
  if (const Value* v = given_not_none(args, "diag")) {
    std::static_pointer_cast<PlainSeq>(diags())->append(*v);
  }
  if (error) list_field("errors").push_back(error);
  if (customtag) list_field("customtags").push_back(customtag);
  if (customTag) list_field("customtags").push_back(customTag);
  if (pause) list_field("pauses").push_back(pause);
  // The unpause value itself is never read: any integer or text given triggers it.
  if (given_not_none(args, "unpause")) {
    // Ends the latest pause that is still running.
    List& pauses = list_field("pauses");
    // Walks from the newest pause backwards. With pauses A (stopped), B (running) and C (running),
    // only C is stopped; when none is running, nothing changes.
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
      const DocNodePtr& p = it->as_element();
      if (!p->isstopped()) {
        p->stop();
        break;
      }
    }
  }
}

}  // namespace relvo

/*
 * Implements the suite and its tracking-service settings as DocNode trees. Both set_args methods
 * validate the whole mapping, then check list items and build new child elements before touching
 * any field, and only afterwards store plain values and attach what they built, so a value refused
 * during those checks changes no field. get_infrahandler finds handlers by name, through an index
 * for the three lists and a direct comparison for the single report handler.
 */
#include "testsuite/testsuite.hpp"

#include "core/pkgutils.hpp"
#include "toplevel/named_args.hpp"
#include "testsuite/batchrun.hpp"
#include "testsuite/postenclosure.hpp"
#include "testsuite/stopmark.hpp"
#include "vrek/vrekmarks.hpp"
#include "vrek/vrekupload.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// ---------------------------------------------------------------- VrekSettings

VrekSettings::VrekSettings() {
  set_tag("vrek");
  set_field("dnsname", "");
  // simple_text writes booleans as 1 or 0, so this starts out as <bgPost>0</bgPost>.
  set_field("bgPost", false);
  // The upload record, once one was reported.
  set_field("post", Value());
  set_field("attributes", List{});
}

void VrekSettings::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"dnsname", 0, Kind::Text},
      {"post", 0, Kind::Mapping},
      {"bgPost", 0, Kind::Bool},
      {"attributes", 0, Kind::List},
  };
  ParamGuard::validate(table, args);
  // The elements are filled first (their setters check before they store):
  // a value that one of them refuses leaves the settings unchanged.
  List attributes;
  if (const Value* v = given_not_none(args, "attributes")) {
    for (const Value& a : v->as_list()) {
      // One item that is not a mapping aborts the call before any attribute is appended.
      if (!a.is_mapping())
        throw NamedArgsError("attributes", "a list of mappings", "an item that is " + a_kind_word(a));
      auto attribute = make_element<VrekAttribute>();
      attribute->set_args(a.as_mapping());
      // A reserved name aborts the call while the earlier attributes sit only in the local list,
      // so none of them reaches the field.
      if (attribute->name() == Value(kArchiveRecordName))
        throw TypeMismatchError(std::string("an attribute name other than ") + kArchiveRecordName +
                                    ", which the export fills with the archive file",
                                attribute->name(), "attributes");
      attributes.push_back(attribute);
    }
  }
  DocNodePtr post = fill_optional_child<VrekUpload>(*this, args, "post");
  // Plain values are stored only after post and every attribute were built.
  store_given_skip_none(*this, args, {"dnsname", "bgPost"});
  if (post) set_field("post", post);
  List& list = list_field("attributes");
  // Attributes accumulate: each call appends to those of earlier calls, with no check for repeated
  // names.
  list.insert(list.end(), attributes.begin(), attributes.end());
}

// ---------------------------------------------------------------- TestSuite

TestSuite::TestSuite() {
  set_tag("testsuite");
  set_field("starttime", get_time());
  set_field("initinfo", make_element<SuiteInitInfo>());
  set_field("runinfo", make_element<RunInfo>());
  set_field("setuphandlers", List{});
  set_field("prerunhandlers", List{});
  // The one batch run of the suite, built with it and started by start_batchrun.
  set_field("batchrun", make_element<BatchRun>());
  set_field("postrunhandlers", List{});
  // reporthandler and clean start as none, so generate_dom skips them until their setters fill
  // them.
  set_field("reporthandler", Value());
  set_field("clean", Value());
  // The suite's abort, once one was reported.
  set_field("abort", Value());
  set_field("postEnclosures", List{});
  set_field("archivefile", "");
  set_field("vrek", make_element<VrekSettings>());
  set_field("summary", make_element<Summary>());
  set_field("stoptime", get_time());
  // stop fills runtime from the truncated start and stop times; until then it is skipped.
  set_field("runtime", Value());
}

const std::vector<std::string>* TestSuite::class_children() const {
  // This list fixes the written order, so the constructor may assign fields in any order; handler
  // lists write their items inline.
  static const std::vector<std::string> names = {
      "starttime",       "initinfo",      "runinfo", "setuphandlers",  "prerunhandlers",
      "batchrun",        "postrunhandlers", "reporthandler", "clean",  "abort",
      "postEnclosures",  "archivefile",   "vrek",    "summary",        "stoptime",
      "runtime"};
  return &names;
}

void TestSuite::set_args(const Mapping& args) {
  static const ArgsDef table = {
      {"archivefile", 0, Kind::Text},
      {"postEnclosures", 0, Kind::List},
      {"abort", 0, Kind::Mapping},
  };
  ParamGuard::validate(table, args);
  const Value* enclosures = given_not_none(args, "postEnclosures");
  if (enclosures) {
    for (const Value& e : enclosures->as_list()) {
      // A single non-text location aborts the call before the abort or archivefile is touched.
      if (!e.is_text()) {
        throw NamedArgsError("postEnclosures", "a list of texts", "an item that is " + a_kind_word(e));
      }
    }
  }
  // The abort is filled first (its setter checks before it stores): a time
  // or type that it refuses changes nothing. A later abort updates the one
  // recorded, in the fields it names.
  DocNodePtr abort = fill_optional_child<StopMark>(*this, args, "abort");
  store_given_skip_none(*this, args, {"archivefile"});
  if (enclosures) {
    List& list = list_field("postEnclosures");
    // Enclosures accumulate across calls: each location becomes a new element, repeats included.
    for (const Value& location : enclosures->as_list()) {
      auto enclosure = make_element<PostEnclosure>();
      enclosure->set_field("location", location);
      list.push_back(enclosure);
    }
  }
  if (abort) set_field("abort", abort);
}

DocNodePtr TestSuite::get_infrahandler(std::string_view tag, const Value& name) const {
  // Each handler list is searched through indexes_, keyed by the list's field name.
  auto find = [&](const char* list) { return indexes_.find(list, list_field(list), name, name_field); };
  if (tag == "setupHandler") return find("setuphandlers");
  if (tag == "prerunHandler") return find("prerunhandlers");
  if (tag == "postrunHandler") return find("postrunhandlers");
  if (tag == "reportHandler") {
    auto h = reporthandler();
    // The single report handler is matched by comparing its name field; no handler or another name
    // gives null.
    return h && h->get("name") == name ? h : nullptr;
  }
  // Any other tag gives null rather than raising.
  return nullptr;
}

}  // namespace relvo

/*
 * Builds two nested digests of a test suite's batch run out of Value lists and mappings. The
 * diagnostics digest carries the suite's init info and, for each test script, its entries, their
 * sections, their steps, and the run info's diagnostics, comments, errors and pauses. The script
 * digest carries only names, results, steps and where each log slice lies. Entries are taken in
 * the order common setup, testcases, common cleanup. A script without a name takes the file stem
 * of an entry's path.
 */
#include "reports/digests.hpp"

#include <stdexcept>

#include "core/pkgutils.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"
#include "reports/tree_reading.hpp"
#include "runinfo/runinfo.hpp"
#include "testscript/testscript.hpp"
#include "toplevel/plainseq.hpp"

namespace relvo::reports {

namespace {

// Counts as white space the listed single code points, tab through carriage return (0x09–0x0d),
// 0x1c–0x20 and 0x2000–0x200a; strip_white_space trims by this test.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || (cp >= 0x2000 && cp <= 0x200a);
  }
}

// A time field as the digests write it: "2026-12-14 12:00:05[.ffffff]";
// any other value in its string form.
Value time_text(const DocNode& e, std::string_view field) { return Value(str(e.read(field))); }

// The element's result text turned to upper case by upper_text.
Value upper_result(const DocNode& e) { return Value(upper_text(result_value(e).as_text())); }

std::shared_ptr<RunInfo> runinfo_of(const DocNode& e) { return element_of<RunInfo>(e, "runinfo"); }

List diags_of(const DocNode& e) { return element_of<PlainSeq>(*runinfo_of(e), "diags")->items(); }

// What a digest says of one error entry of a run info: its cause and where
// its log slice lies.
Value error_entry(const Value& item) {
  auto error = item_as(item, "runinfo.errors");
  Mapping m;
  m.set("cause", error->read("cause"));
  m.set("directory", error->read("directory"));
  auto slice = element_of(*error, "logfile");
  m.set("logfile", slice->read("filepath"));
  const auto attrs = slice->get_attrs();
  // When the slice has no attributes, "begin" and "size" are still set, to an empty Value, so
  // every error mapping has the same keys.
  m.set("begin", attrs ? attrs->get("begin") : Value());
  m.set("size", attrs ? attrs->get("size") : Value());
  return m;
}

enum class StepForm { Diagnostics, Script };

// The step mappings of the steps held in `holder.strides`, nested as deep as
// the steps are.
List collect_steps(const DocNode& holder, StepForm form, int depth = 1) {
  // The top call passes depth 1, so with a limit of N, a step at level N+1 throws; this bounds the
  // recursion on deeply nested input.
  if (depth > kMaxDigestStepDepth)
    throw std::runtime_error("steps nested deeper than " + std::to_string(kMaxDigestStepDepth) +
                             " levels cannot be digested");
  List steps;
  for (const Value& item : holder.list_field("strides")) {
    auto step = item_as(item, "strides");
    // A step without substeps gets an empty Mapping, not an empty List, as its "steps".
    Value children = Mapping{};
    if (!step->list_field("strides").empty()) children = collect_steps(*step, form, depth + 1);
    Mapping m;
    m.set("name", step->read("name"));
    m.set("result", upper_result(*step));
    // Only the diagnostics form adds times and diags; the script form keeps name, result and
    // nested steps.
    if (form == StepForm::Diagnostics) {
      m.set("starttime", time_text(*step, "starttime"));
      m.set("stoptime", time_text(*step, "stoptime"));
      m.set("diags", diags_of(*step));
    }
    m.set("steps", std::move(children));
    steps.push_back(std::move(m));
  }
  return steps;
}

// The entries of a test script, in digest order.
List entries_of(const TestScript& script) {
  List entries;
  // Fixes the digest order: every common setup item, then every testcase, then every common
  // cleanup item.
  for (const char* list : {"commonSetup", "testcases", "commonCleanup"}) {
    const List& items = script.list_field(list);
    entries.insert(entries.end(), items.begin(), items.end());
  }
  return entries;
}

// The sections of an entry: a testcase's sections, a common section's clauses.
const List& sections_of(const DocNode& entry) {
  // A static empty list, so the returned reference stays valid for an entry with neither field.
  static const List none;
  // "sections" is tested first, so a node with both fields yields its sections.
  if (entry.has_field("sections")) return list_or_empty(entry, "sections");
  if (entry.has_field("clauses")) return list_or_empty(entry, "clauses");
  return none;
}

// ---------------------------------------------------------------- diagnostics

Value diagnostics_section(const DocNode& section) {
  auto runinfo = runinfo_of(section);
  Mapping m;
  m.set("name", section.read("name"));
  m.set("result", upper_result(section));
  m.set("diags", diags_of(section));
  m.set("comments", element_of<PlainSeq>(*runinfo, "comments")->items());
  List errors;
  for (const Value& item : runinfo->list_field("errors")) errors.push_back(error_entry(item));
  m.set("errors", std::move(errors));
  m.set("steps", collect_steps(section, StepForm::Diagnostics));
  List pauses;
  for (const Value& item : runinfo->list_field("pauses")) {
    auto pause = item_as(item, "runinfo.pauses");
    pauses.push_back(
        Mapping{{"condition", pause->read("condition")}, {"pausefile", pause->read("pausefile")}});
  }
  m.set("pauses", std::move(pauses));
  return m;
}

Value diagnostics_entry(const DocNode& entry) {
  Mapping m;
  m.set("name", entry.read("name"));
  m.set("tag", entry.get_tag());
  // The description is trimmed of leading and trailing white space by code point, e.g. "\n  Login
  // test  " becomes "Login test".
  m.set("description", strip_white_space(entry.read("description").as_text()));
  m.set("result", upper_result(entry));
  m.set("starttime", time_text(entry, "starttime"));
  m.set("stoptime", time_text(entry, "stoptime"));
  List sections;
  for (const Value& item : sections_of(entry))
    sections.push_back(diagnostics_section(*item_as(item, "sections")));
  m.set("sections", std::move(sections));
  // Only an entry with a "sections" field (a testcase) gets the four versions and an "id". The id
  // is the "name" attribute of its init info's id element, and it throws FieldError when that
  // element has no attributes.
  if (entry.has_field("sections")) {
    auto initinfo = element_of(entry, "initinfo");
    for (const char* version : {"swversion", "hwversion", "fwversion", "tstversion"})
      m.set(version, initinfo->read(version));
    const auto id_attrs = element_of(*initinfo, "id")->get_attrs();
    if (!id_attrs) throw FieldError("the id of " + entry.text_form() + " has no attributes");
    m.set("id", id_attrs->at("name"));
  }
  return m;
}

Value diagnostics_script(const TestScript& script) {
  auto initinfo = element_of(script, "initinfo");
  auto info = element_of(*initinfo, "script");
  Mapping m;
  m.set("name", info->read("name"));
  m.set("path", info->read("path"));
  m.set("version", info->read("version"));
  m.set("pargs", initinfo->read("pargs"));
  m.set("logfile", element_of(*initinfo, "logfile")->read("filepath"));
  List entries;
  for (const Value& item : entries_of(script)) {
    auto entry = item_as(item, "test script entries");
    // While the script still has no truthy name, each entry's path is tried. A FieldError from
    // read leaves path empty and the entry is skipped. The first truthy path sets both fields,
    // e.g. "/suite/login.py" gives name "login".
    if (!m.at("name").truthy()) {
      std::optional<Value> path;
      try {
        path = entry->read("path");
      } catch (const FieldError&) {
      }
      if (path && path->truthy()) {
        m.set("name", file_stem(str(*path)));
        m.set("path", *path);
      }
    }
    entries.push_back(diagnostics_entry(*entry));
  }
  m.set("testcases", std::move(entries));
  return m;
}

// ---------------------------------------------------------------- script digest

// Adds "logfile", "begin" and "size" for the element's log file, when it has one.
void add_log_slice(Mapping& m, const DocNode& e) {
  // A log file under the element's own init info takes the place of one held directly by the
  // element.
  DocNodePtr logfile = e.child_as<DocNode>("logfile");
  if (auto initinfo = e.child_as<DocNode>("initinfo")) {
    if (auto own = initinfo->child_as<DocNode>("logfile")) logfile = own;
  }
  if (!logfile) return;
  const auto attrs = logfile->get_attrs();
  if (!attrs) throw FieldError("the log file of " + e.text_form() + " has no attributes");
  // Only the file name goes into the digest, without its folder.
  m.set("logfile", get_file_name(str(logfile->read("filepath"))));
  m.set("begin", attrs->at("begin"));
  m.set("size", attrs->at("size"));
}

Value script_entry(const DocNode& entry) {
  Mapping m;
  m.set("name", entry.read("name"));
  m.set("result", upper_result(entry));
  // The list is placed in the mapping first and then filled in place through the reference below.
  m.set("sections", List{});
  add_log_slice(m, entry);
  List& sections = m["sections"].as_list();
  for (const Value& item : sections_of(entry)) {
    auto section = item_as(item, "sections");
    Mapping s;
    s.set("name", section->read("name"));
    s.set("result", upper_result(*section));
    s.set("steps", collect_steps(*section, StepForm::Script));
    add_log_slice(s, *section);
    sections.push_back(std::move(s));
  }
  return m;
}

Value script_script(const TestScript& script) {
  Mapping m;
  m.set("name", element_of(*element_of(script, "initinfo"), "script")->read("name"));
  List entries;
  for (const Value& item : entries_of(script)) {
    auto entry = item_as(item, "test script entries");
    // Same fallback as in diagnostics_script: while the name is falsy, the stem of each entry's
    // path is taken, but here the path is read without catching FieldError.
    if (!m.at("name").truthy()) m.set("name", file_stem(str(entry->read("path"))));
    entries.push_back(script_entry(*entry));
  }
  m.set("testcases", std::move(entries));
  return m;
}

}  // namespace

// Drops the last extension, but a dot at or before the first non-dot character does not start one.
// For "a/b.tar.gz", dot 5 and first 0 give "b.tar". For ".bashrc", dot 0 is before first 1, so the
// name stays whole. A name of only dots, or one without a dot, is returned unchanged.
std::string file_stem(std::string_view path) {
  std::string name = get_file_name(path);
  const std::size_t first = name.find_first_not_of('.');
  const std::size_t dot = name.rfind('.');
  if (first == std::string::npos || dot == std::string::npos || dot < first) return name;
  return name.substr(0, dot);
}

std::string strip_white_space(std::string_view text) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text, i, cp);
    // Counting an invalid byte as one non-space code point lets the scan move on while keeping
    // that byte in the result.
    if (n == 0) {  // an invalid byte is kept, like any other non-space character
      n = 1;
      cp = 0xfffd;
    }
    if (!is_white_space(cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

// A suite without a batch run yields an empty Value rather than a digest.
Value diagnostics_digest(const TestSuite& suite) {
  auto batchrun = suite.child_as<BatchRun>("batchrun");
  if (!batchrun) return Value();
  auto initinfo = element_of(suite, "initinfo");
  Mapping digest;
  digest.set("suite", Mapping{{"name", initinfo->read("name")},
                              {"params", element_of(*initinfo, "params")->read("cli")},
                              {"testbed", initinfo->read("testbed")},
                              {"release", initinfo->read("release")},
                              {"image", initinfo->read("image")}});
  List scripts;
  for (const Value& item : batchrun->testscripts())
    scripts.push_back(diagnostics_script(*item_as<TestScript>(item, "batchrun.testscripts")));
  digest.set("batchrun", std::move(scripts));
  return digest;
}

Value script_digest(const BatchRun& batchrun) {
  List scripts;
  for (const Value& item : batchrun.testscripts())
    scripts.push_back(script_script(*item_as<TestScript>(item, "batchrun.testscripts")));
  Mapping digest;
  digest.set("batchrun", std::move(scripts));  // moved, not copied: the list may be deeply nested
  return digest;
}

}  // namespace relvo::reports

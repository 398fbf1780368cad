/*
 * Turns the suite's element tree into the three tracking-service records and, on request, uploads
 * them. vrek_results reads the global attributes, one result record per subtest and testcase in
 * batch-run order, and the counts of the suite summary. vrek_result_record builds each result
 * record from the test's initinfo, its test script and the diagnostics of its sections and steps.
 * vrek_report takes its named values out of the request, writes the results file, and passes only
 * the leftover values to the importer.
 */
#include "reports/vrek_export.hpp"


#include <stdexcept>

#include "core/clock.hpp"
#include "core/text_case.hpp"
#include "reports/tree_reading.hpp"
#include "reports/vrek/results_file.hpp"
#include "results/summary.hpp"
#include "testscript/probe.hpp"
#include "testscript/testscript.hpp"
#include "testscript/trial.hpp"
#include "toplevel/plainseq.hpp"
#include "vrek/vrekmarks.hpp"

namespace relvo::reports {

namespace {

Value formatted_time(const DocNode& e, std::string_view field, const char* format) {
  return Value(format_time(e.read(field).as_datetime(), format));
}

void append_diags(const DocNode& e, List& out) {
  // The own diagnostics of a step or section are the items of its runinfo's diags sequence.
  auto diags = element_of<PlainSeq>(*element_of(e, "runinfo"), "diags");
  const List& items = diags->items();
  out.insert(out.end(), items.begin(), items.end());
}

// The diagnostics of the steps below `holder`: each step's after those of its
// child steps, siblings in order. Walked with an explicit stack, so any depth
// of steps is read.
void step_diags(const DocNode& holder, List& out) {
  // next is the index of the child to visit next; step is null only for the root frame of the
  // holder, whose diagnostics the caller adds.
  struct Frame {
    const List* children;
    std::size_t next;
    DocNodePtr step;
  };
  std::vector<Frame> stack{{&list_or_empty(holder, "strides"), 0, nullptr}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    // A child is entered before its own diagnostics are taken, so strides A (with A1 and A2) and B
    // give A1, A2, A, B.
    if (top.next < top.children->size()) {
      auto child = item_as((*top.children)[top.next++], "strides");
      stack.push_back({&list_or_empty(*child, "strides"), 0, child});
      continue;
    }
    DocNodePtr done = top.step;
    stack.pop_back();
    if (done) append_diags(*done, out);
  }
}

std::string joined_diags(const DocNode& test) {
  List diags;
  for (const Value& item : list_or_empty(test, "sections")) {
    auto section = item_as(item, "sections");
    step_diags(*section, diags);
    // The section's own diagnostics follow those of all its steps, and sections are taken in
    // order.
    append_diags(*section, diags);
  }
  std::string text;
  for (std::size_t i = 0; i < diags.size(); ++i) {
    if (i) text += '\n';
    text += diags[i].as_text();
  }
  return text;
}

Value id_name(const DocNode& test) {
  const auto attrs = element_of(*element_of(test, "initinfo"), "id")->get_attrs();
  // A missing attribute mapping is reported with the test's text form rather than dereferenced.
  if (!attrs) throw FieldError("the id of " + test.text_form() + " has no attributes");
  return attrs->at("name");
}

Value record_id(const DocNode& test) {
  // A testcase's id is its own name; a subtest's is "<testcase>.<subtest>", plus "(variance)" when
  // the variance is truthy: testcase login, subtest retry and variance slow give
  // "login.retry(slow)".
  if (dynamic_cast<const Trial*>(&test)) return id_name(test);
  DocNodePtr testcase = test.get_parent();
  if (!testcase) throw FieldError(test.text_form() + " is not inside a testcase");
  std::string id = str(id_name(*testcase)) + "." + str(id_name(test));
  const Value variance = element_of(*element_of(test, "initinfo"), "id")->read("variance");
  if (variance.truthy()) id += "(" + str(variance) + ")";
  return Value(id);
}

// The test script of a testcase (its parent) or of a subtest (its testcase's parent).
TestScriptPtr script_of(const DocNode& test) {
  DocNodePtr parent = test.get_parent();
  // A direct parent that is a test script means a testcase; otherwise the parent's parent is
  // tried, as for a subtest.
  if (auto script = std::dynamic_pointer_cast<TestScript>(parent)) return script;
  if (auto script = parent ? parent->parent_as<TestScript>() : nullptr) return script;
  throw FieldError(test.text_form() + " is not inside a test script");
}

std::int64_t count(const Summary& s, std::string_view word) { return s.get_count(word); }
}  // namespace

Value VrekResults::to_value() const {
  List records;
  for (const auto& r : results) records.push_back(r.values());
  return List{global.values(), std::move(records), summary.values()};
}

vrek::ResultRecord vrek_result_record(const DocNodePtr& test) {
  // Only testcases (Trial) and subtests (Probe) are accepted; anything else, or none, is refused
  // before any field is read.
  if (!test || !(std::dynamic_pointer_cast<Trial>(test) || std::dynamic_pointer_cast<Probe>(test)))
    throw std::invalid_argument("a result record is built from a testcase or a subtest, not " +
                                (test ? test->text_form() : std::string("None")));
  auto initinfo = element_of(*test, "initinfo");
  auto script_info = element_of(*element_of(*script_of(*test), "initinfo"), "script");
  const char* time_format = "%Y-%m-%d %H:%M:%S";
  Mapping named;
  named.set("descr", initinfo->read("description"));
  named.set("id", record_id(*test));
  named.set("starttime", formatted_time(*test, "starttime", time_format));
  named.set("stoptime", formatted_time(*test, "stoptime", time_format));
  named.set("logfile", element_of(*initinfo, "logfile")->read("filepath"));
  named.set("name", initinfo->read("name"));
  const Value pargs = initinfo->read("pargs");
  // A falsy pargs (none or empty) is written as the empty text.
  named.set("pargs", pargs.truthy() ? pargs : Value(""));
  // Results are written in upper case; no result gives the empty text.
  named.set("result", upper_text(result_value(*test).as_text()));
  named.set("script", script_info->read("path"));
  named.set("script_version", script_info->read("version"));
  for (const char* version : {"swversion", "hwversion", "fwversion", "tstversion"})
    named.set(version, initinfo->read(version));
  named.set("diag", joined_diags(*test));
  // A test's own extra values, when they form a mapping, are set after all the fixed names.
  const Value extra = test->get("vrekextra");
  if (extra.is_mapping())
    for (const auto& e : extra.as_mapping()) named.set(e.key, e.value);
  return vrek::ResultRecord(std::move(named));
}

VrekResults vrek_results(const TestSuite& suite, const std::string& test_host) {
  auto initinfo = element_of(suite, "initinfo");

  Mapping global;
  global.set("test_suite", initinfo->read("name"));
  // Each tracking-service attribute of the settings becomes a global value under its name's string
  // form.
  for (const Value& item : element_of(suite, "vrek")->list_field("attributes")) {
    auto attribute = item_as<VrekAttribute>(item, "vrek.attributes");
    global.set(str(attribute->name()), attribute->value());
  }
  // The settings refuse an attribute of this name; one placed in the tree by
  // other means would stand where the mapping of the archive file belongs.
  Value& custom = global[kArchiveRecordName];
  if (custom.is_none()) custom = Mapping{};
  if (!custom.is_mapping())
    throw std::invalid_argument(std::string("the tracking-service attribute ") + kArchiveRecordName +
                                " holds " + repr(custom) +
                                " where the global record keeps the mapping of the archive file");
  custom.as_mapping().set("archive_file", suite.get("archivefile"));

  std::vector<vrek::ResultRecord> results;
  // Subtests come before their testcase, so a testcase with two subtests gives the result records
  // sub1, sub2, testcase.
  for (const Value& script_item : element_of<BatchRun>(suite, "batchrun")->testscripts()) {
    auto script = item_as<TestScript>(script_item, "batchrun.testscripts");
    for (const Value& tc_item : script->testcases()) {
      auto testcase = item_as<Trial>(tc_item, "testcases");
      for (const Value& sub_item : testcase->subtests())
        results.push_back(vrek_result_record(item_as(sub_item, "subtests")));
      results.push_back(vrek_result_record(testcase));
    }
  }

  auto summary = element_of<Summary>(suite, "summary");
  // num_scripts is the sum of the seven counts; for example, 5 passed, 1 passx and 2 failed give
  // 8.
  const std::int64_t num_scripts = count(*summary, "passed") + count(*summary, "passx") +
                                   count(*summary, "aborted") + count(*summary, "errored") +
                                   count(*summary, "skipped") + count(*summary, "failed") +
                                   count(*summary, "blocked");
  const char* time_format = "%b-%d-%y %H:%M:%S";
  Mapping named;
  named.set("zel_user", initinfo->read("submitter"));
  named.set("zel_version", element_of(*initinfo, "zel")->read("version"));
  named.set("cli_arguments", element_of(*initinfo, "params")->read("cli"));
  named.set("test_bed", initinfo->read("testbed"));
  named.set("suite_file_name", initinfo->read("jobid"));
  named.set("submitter", initinfo->read("submitter"));
  named.set("test_host", test_host);
  named.set("arch_file", suite.read("archivefile"));
  named.set("start_time", formatted_time(suite, "starttime", time_format));
  named.set("num_scripts", num_scripts);
  named.set("num_successes", count(*summary, "passed") + count(*summary, "passx"));
  named.set("num_failures", count(*summary, "failed"));
  named.set("num_aborted", count(*summary, "aborted"));
  named.set("num_never_ran", count(*summary, "blocked"));
  named.set("num_crashes", count(*summary, "errored"));
  // Pauses and reloads are written as 0 for every run.
  named.set("num_pauses", 0);
  named.set("num_reloads", 0);
  named.set("num_skipped", count(*summary, "skipped"));
  named.set("end_time", formatted_time(suite, "stoptime", time_format));

  return VrekResults{vrek::GlobalRecord(std::move(global)), std::move(results),
                     vrek::SummaryRecord(std::move(named))};
}

namespace {

// Takes a named value out of the request's mapping; none when absent.
Value take(Mapping& args, std::string_view key) {
  // Because each value is erased, whatever is left in args afterwards becomes the importer's
  // --extra values.
  Value v = args.get(key);
  args.erase(key);
  return v;
}

}  // namespace

Value vrek_results_prefix(const Mapping& args) {
  // A filename key present with any value overrides the default prefix, so
  // "<logsdir>/vrek.results" is used only when the key is absent.
  return args.contains("filename") ? args.get("filename") : Value("vrek");
}

Value vrek_report(const TestSuite& suite, const VrekExport& setup, Mapping args) {
  // clienthost and pid are dropped so that they never reach the importer as extra values.
  take(args, "clienthost");
  take(args, "pid");
  const Value prefix = vrek_results_prefix(args);
  take(args, "filename");
  // The path is built, and the prefix checked, before any record is read, so a bad prefix fails
  // first.
  const std::string results_file = vrek::results_file_path(setup.logsdir, prefix);

  const VrekResults records = vrek_results(suite, setup.test_host);
  vrek::write_vrek_file(setup.logsdir, prefix, records.global, records.results, records.summary);

  // Without a truthy post, the file is still written and none is returned; otherwise the answer is
  // true or false for the upload.
  if (!take(args, "post").truthy()) return Value();
  if (setup.log) setup.log->info("Uploading results to VREK. Might take some time...");
  Value database = take(args, "dns");
  // A falsy database value from the request falls back to the suite's settings, and a falsy user
  // falls back to the submitter.
  if (!database.truthy()) database = element_of<VrekSettings>(suite, "vrek")->dnsname();
  // A suite without a database name (none, or the empty text it starts with)
  // names no database: the importer then gets no database option at all.
  if (!database.truthy()) database = Value();
  Value user = take(args, "vrek_user");
  if (!user.truthy()) user = element_of(suite, "initinfo")->read("submitter");
  const Value commands_file = take(args, "kavr_commands_file");
  const Value folder = take(args, "folder");
  const Value config_id = take(args, "config_id");
  // These values are taken as well, so only the other named values remain in args for the --extra
  // options.
  const Value importer_options = take(args, "importer_options");
  try {
    vrek::call_importer(setup.importer, results_file, database, user, commands_file, folder, config_id,
                        importer_options, args);
  } catch (const std::exception& e) {
    if (setup.log) setup.log->warning("Upload of {} to VREK failed: {}", results_file, e.what());
    return Value(false);
  }
  return Value(true);
}

}  // namespace relvo::reports

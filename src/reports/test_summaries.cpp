#include "reports/test_summaries.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_case.hpp"
#include "reports/tree_reading.hpp"
#include "testsuite/testsuite.hpp"

namespace relvo {

namespace {

// The lists of a test script that both answers walk, in this order.
constexpr std::array<const char*, 5> kScriptLists = {"commonSetup", "commonVerify", "commonModify",
                                                     "testcases", "commonCleanup"};
constexpr std::string_view kOrderKey = "order";

// A field or property of the element; nothing when it has neither.
std::optional<Value> try_read(const DocNode& e, std::string_view name) {
  try {
    return e.read(name);
  } catch (const FieldError&) {
    return std::nullopt;
  }
}

DocNodePtr element_of(const Value& v, const DocNode& holder, std::string_view name) {
  if (DocNodePtr p = v.element_as<DocNode>()) return p;
  throw FieldError("'" + holder.class_name() + "' object holds no element in '" + std::string(name) + "'");
}

// The element in a field that is read without a fallback.
DocNodePtr required_element(const DocNode& e, std::string_view name) {
  return element_of(e.read(name), e, name);
}

// The entry `key` of the element's extra values, when it has one.
std::optional<Value> extra_entry(const DocNode& e, std::string_view key) {
  std::optional<Value> extra = try_read(e, "extra");
  if (!extra || !extra->is_mapping()) return std::nullopt;
  if (const Value* v = extra->as_mapping().find(key)) return *v;
  return std::nullopt;
}

// A name that is not empty, else the element's tag; without a name of its
// own, the name of its init info as it is.
Value summary_name(const DocNode& e) {
  if (std::optional<Value> own = try_read(e, "name")) return own->truthy() ? *own : Value(e.get_tag());
  if (DocNodePtr init = e.child_as<DocNode>("initinfo")) {
    if (std::optional<Value> name = try_read(*init, "name")) return *name;
  }
  return Value(e.get_tag());
}

Value summary_uid(const DocNode& e, const Value& name) {
  DocNodePtr init = e.child_as<DocNode>("initinfo");
  DocNodePtr id = init ? init->child_as<DocNode>("id") : nullptr;
  if (id && id->get_attrs()) {
    if (const Value* v = id->get_attrs()->find("name")) return *v;
  }
  return name;
}

Value summary_description(const DocNode& e) {
  if (std::optional<Value> v = extra_entry(e, "description")) return *v;
  if (DocNodePtr init = e.child_as<DocNode>("initinfo")) {
    if (std::optional<Value> v = try_read(*init, "description")) return *v;
  }
  return e.read("description");
}

Value summary_path(const DocNode& e) {
  if (DocNodePtr xref = e.child_as<DocNode>("xref")) {
    if (std::optional<Value> file = try_read(*xref, "file")) return *file;
  }
  return required_element(*required_element(e, "initinfo"), "xref")->read("file");
}

// The sections of a testcase or subtest, or the clauses of a common section,
// earliest start first; equal start times keep the list's order.
std::vector<DocNodePtr> sections_by_start(const DocNode& e) {
  std::optional<Value> list = try_read(e, "sections");
  const char* name = "sections";
  if (!list) {
    list = try_read(e, "clauses");
    name = "clauses";
  }
  std::vector<DocNodePtr> out;
  if (!list) return out;
  for (const Value& v : list->as_list()) out.push_back(element_of(v, e, name));
  std::stable_sort(out.begin(), out.end(), ByStartTime{});
  return out;
}

// The step entry of one step and of every step inside it. Walked with an
// explicit stack; a step below kMaxSummaryStepDepth levels fails the answer.
Value step_entry(const DocNodePtr& top) {
  struct Frame {
    DocNodePtr step;
    const List* children;
    std::size_t next = 0;
    List entries{};
  };
  auto frame_of = [](const DocNodePtr& step) { return Frame{step, &step->list_field("strides")}; };
  std::vector<Frame> stack;
  stack.push_back(frame_of(top));
  Value done;
  while (!stack.empty()) {
    if (stack.back().next < stack.back().children->size()) {
      Frame& f = stack.back();
      DocNodePtr child = element_of((*f.children)[f.next++], *f.step, "strides");
      if (stack.size() >= kMaxSummaryStepDepth)
        throw SummaryReadError("steps nested deeper than " + std::to_string(kMaxSummaryStepDepth) +
                               " levels cannot be read back");
      stack.push_back(frame_of(child));
      continue;
    }
    Frame f = std::move(stack.back());
    stack.pop_back();
    Mapping entry;
    entry.set("index", f.step->read("index"));
    entry.set("name", f.step->read("name"));
    entry.set("result", reports::result_value(*f.step));
    entry.set("steps", std::move(f.entries));
    if (stack.empty()) {
      done = std::move(entry);
    } else {
      stack.back().entries.push_back(std::move(entry));
    }
  }
  return done;
}

Mapping section_entry(const DocNode& section) {
  Mapping entry;
  entry.set("name", section.read("name"));
  entry.set("result", reports::result_value(section));
  List steps;
  for (const Value& v : section.list_field("strides"))
    steps.push_back(step_entry(element_of(v, section, "strides")));
  entry.set("steps", std::move(steps));
  return entry;
}

// The taskid of a test script, as a key of the answers.
std::string taskid_key(const DocNode& script) {
  const Value taskid = required_element(script, "initinfo")->read("taskid");
  std::string key = taskid.is_text() ? taskid.as_text() : str(taskid);
  if (key == kOrderKey)
    throw SummaryReadError("a test script's taskid is 'order', the key that lists the taskids of the answer");
  return key;
}

// The elements of one of the lists of a test script.
std::vector<DocNodePtr> listed(const DocNode& script, const char* list) {
  std::vector<DocNodePtr> out;
  for (const Value& v : script.list_field(list)) out.push_back(element_of(v, script, list));
  return out;
}

const List& testscripts(const TestSuite& suite) { return suite.batchrun()->testscripts(); }

// Appends the summaries of a testcase's subtests, each named after the
// testcase. A subtest that cannot be summed up ends the listing of the rest
// without an error.
void append_subtests(const DocNode& testcase, List& out) {
  try {
    std::optional<Value> subtests = try_read(testcase, "subtests");
    if (!subtests) return;
    const Value prefix = required_element(testcase, "initinfo")->read("name");
    for (const Value& v : subtests->as_list()) {
      Mapping summary = summary_information(*element_of(v, testcase, "subtests"));
      const Value& own = summary.at("name");
      if (!prefix.is_text() || !own.is_text()) return;
      summary.set("name", prefix.as_text() + "." + own.as_text());
      out.push_back(std::move(summary));
    }
  } catch (const std::exception&) {
    // The summaries appended so far stay.
  }
}

// `result` is a word as reports::result_value reads it: always a text.
Mapping named_result(const Value& name, const Value& result) {
  Mapping m;
  m.set("name", name);
  m.set("result", upper_text(result.as_text()));
  return m;
}

}  // namespace

Mapping summary_information(const DocNode& element) {
  const Value name = summary_name(element);
  Mapping out;
  out.set("uid", summary_uid(element, name));
  out.set("name", name);
  out.set("description", summary_description(element));
  out.set("path", summary_path(element));
  out.set("module", extra_entry(element, "module").value_or(Value("")));
  out.set("result", reports::result_value(element));
  List sections;
  for (const DocNodePtr& s : sections_by_start(element)) sections.push_back(section_entry(*s));
  out.set("sections", std::move(sections));
  return out;
}

Mapping summary_test(const TestSuite& suite) {
  Mapping answer;
  answer.set(kOrderKey, List{});
  for (const Value& v : testscripts(suite)) {
    const DocNodePtr script = element_of(v, *suite.batchrun(), "testscripts");
    const std::string taskid = taskid_key(*script);
    answer[kOrderKey].as_list().push_back(Value(taskid));
    List summaries;
    for (const char* list : kScriptLists) {
      for (const DocNodePtr& e : listed(*script, list)) {
        summaries.push_back(summary_information(*e));
        append_subtests(*e, summaries);
      }
    }
    answer.set(taskid, std::move(summaries));
  }
  return answer;
}

Mapping rerun_info(const TestSuite& suite) {
  struct Collected {
    std::optional<Mapping> setup;
    std::optional<Mapping> cleanup;
    std::vector<Mapping> others;
  };
  std::vector<std::string> order;
  std::vector<std::pair<std::string, Collected>> collected;  // by taskid, the last script's
  for (const Value& v : testscripts(suite)) {
    const DocNodePtr script = element_of(v, *suite.batchrun(), "testscripts");
    std::string taskid = taskid_key(*script);
    Collected record;
    for (const char* list : kScriptLists) {
      const std::string_view name = list;
      for (const DocNodePtr& e : listed(*script, list)) {
        Mapping summary = summary_information(*e);
        if (name == "commonSetup") {
          record.setup = std::move(summary);
        } else if (name == "commonCleanup") {
          record.cleanup = std::move(summary);
        } else {
          record.others.push_back(std::move(summary));
        }
      }
    }
    order.push_back(taskid);
    auto at =
        std::find_if(collected.begin(), collected.end(), [&](const auto& c) { return c.first == taskid; });
    if (at == collected.end()) {
      collected.emplace_back(std::move(taskid), std::move(record));
    } else {
      at->second = std::move(record);
    }
  }

  Mapping answer;
  answer.set(kOrderKey, List{});
  for (const std::string& taskid : order) {
    answer[kOrderKey].as_list().push_back(Value(taskid));
    const Collected& c = std::find_if(collected.begin(), collected.end(), [&](const auto& e) {
                           return e.first == taskid;
                         })->second;
    Mapping record;
    record.set("commonSetup", Mapping{});
    record.set("testcases", List{});
    record.set("commonCleanup", Mapping{});
    record.set("testscript", Value());
    // The script's path: the first that is not empty, setup first.
    auto take_path = [&record](const Mapping& summary) {
      const Value& path = record.at("testscript");
      if (path.is_none() || (path.is_text() && path.as_text().empty()))
        record.set("testscript", summary.at("path"));
    };
    if (c.setup) {
      record.set("commonSetup", named_result("common_setup", c.setup->at("result")));
      take_path(*c.setup);
    }
    if (c.cleanup) {
      record.set("commonCleanup", named_result("common_cleanup", c.cleanup->at("result")));
      take_path(*c.cleanup);
    }
    for (const Mapping& summary : c.others) {
      record["testcases"].as_list().push_back(named_result(summary.at("name"), summary.at("result")));
      take_path(summary);
    }
    answer.set(taskid, std::move(record));
  }
  return answer;
}

}  // namespace relvo

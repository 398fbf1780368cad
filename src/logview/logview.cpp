#include "logview/logview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kainjow/mustache.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/pkgutils.hpp"
#include "core/pkgutils.hpp"
#include "core/utf8.hpp"
#include "reports/tree_reading.hpp"

namespace relvo {

namespace mstch = kainjow::mustache;

namespace {

constexpr std::int64_t kLineHeight = 14;
// How deep the fields of an element are handed to the template.
constexpr int kElementLevels = 2;

std::runtime_error slice_error(const std::string& path, const std::string& why) {
  return std::runtime_error("cannot read the log slice of '" + path + "': " + why);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_bytes(const std::string& path, std::int64_t begin, std::int64_t size) {
  // Non-blocking, so that opening a FIFO named by a client cannot hang the server.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) throw slice_error(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw slice_error(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw slice_error(path, "not a regular file");
  const std::int64_t end = st.st_size;
  if (begin >= end) return "";
  const std::int64_t count = size < 0 ? end - begin : std::min(size, end - begin);
  std::string out(static_cast<std::size_t>(count), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(file.fd, out.data() + done, out.size() - done, static_cast<off_t>(begin) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw slice_error(path, std::strerror(errno));
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// CR LF and a lone CR as LF.
std::string normalise_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

// ---------------------------------------------------------------- page data

const DocNode& element_at(const DocNode& e, std::string_view field) {
  const Value& v = e.field(field);
  if (!v.is_element())
    throw std::runtime_error("'" + e.class_name() + "' holds no element in '" + std::string(field) + "'");
  return *v.as_element();
}

std::int64_t slice_attr(const DocNode& logfile, const char* name, std::int64_t missing) {
  const auto& attrs = logfile.get_attrs();
  const Value* v = attrs ? attrs->find(name) : nullptr;
  if (!v) return missing;
  auto n = slice_offset(*v);
  if (!n) throw std::runtime_error("the log slice's " + std::string(name) + " is not an integer: " + repr(*v));
  return *n;
}

Mapping log_entry(const DocNode& section) {
  const std::string path = section.get_logfilepath();
  if (path.empty()) throw std::runtime_error(section.text_form() + " has no log file");
  auto logfile = section.get_logfile();
  const LogSlice slice = read_log_slice(path, slice_attr(*logfile, "begin", 0), slice_attr(*logfile, "size", -1));
  return Mapping{{"data", slice.text}, {"height", slice.height}};
}

bool listed_version(const Value& v) {
  return !v.is_none() && !(v.is_text() && (v.as_text() == "none" || v.as_text() == "None"));
}

Mapping test_entry(const DocNodePtr& entry) {
  const Value name = entry->read("name");
  Mapping t{{"name", name},
            {"id", name},
            {"result", reports::result_value(*entry)},
            {"runtime", entry->field("runtime")},
            {"initinfo", Value()},
            {"sections", List{}}};
  if (entry->has_field("initinfo")) {
    const Value& info = entry->field("initinfo");
    t.set("initinfo", info);
    const DocNode& initinfo = *info.as_element();
    t.set("id", element_at(initinfo, "id").get("idtypevalue"));
    Mapping metadata;
    const std::pair<const char*, const char*> versions[] = {
        {"swversion", "swversion"}, {"hwversion", "hwversion"}, {"fwversion", "fwversion"}, {"tstversion", "tstwversion"}};
    for (const auto& [field, key] : versions) {
      const Value v = initinfo.read(field);
      if (listed_version(v)) metadata.set(key, v);
    }
    t.set("metadata", std::move(metadata));
  }
  const Value id = t.at("id");
  t.set("display_name", name == id ? name : Value(str(id) + ": " + str(name)));

  const char* list = entry->has_field("sections") ? "sections" : entry->has_field("clauses") ? "clauses" : nullptr;
  if (list) {
    List& sections = t["sections"].as_list();
    for (const Value& s : entry->list_field(list)) {
      const DocNode& section = *s.as_element();
      sections.push_back(Mapping{{"data", s}, {"result", reports::result_value(section)}, {"logs", log_entry(section)}});
    }
  }
  return t;
}

Mapping script_entry(const DocNode& script) {
  const DocNode& initinfo = element_at(script, "initinfo");
  Mapping s{{"name", element_at(initinfo, "script").get("name")},
            {"id", initinfo.get("taskid")},
            {"runtime", script.field("runtime")},
            {"initinfo", script.field("initinfo")},
            {"testcases", List{}}};
  List& entries = s["testcases"].as_list();
  for (const char* list : {"commonSetup", "testcases", "commonCleanup"})
    for (const Value& e : script.list_field(list)) entries.push_back(test_entry(e.as_element()));
  return s;
}

DateTime round_up_to_second(DateTime t) {
  const DateTime whole = truncate_seconds(t);
  return whole == t ? t : whole + std::chrono::seconds(1);
}

// ---------------------------------------------------------------- template data

std::string text_for_page(std::string_view s) { return valid_utf8(s); }

mstch::data element_data(const DocNode& e, int levels);

// A value as the template sees it: texts (valid UTF-8), lists, objects; none
// is false, so that a section on it is skipped.
mstch::data to_data(const Value& v, int levels) {
  switch (v.kind()) {
    case Kind::None: return mstch::data(false);
    case Kind::Bool: return mstch::data(v.as_bool());
    case Kind::Text: return mstch::data(text_for_page(v.as_text()));
    case Kind::DateTime: return mstch::data(format_time(v.as_datetime(), "%Y-%m-%d %H:%M:%S"));
    case Kind::TimeSpan: return mstch::data(format_timedelta(v.as_timespan()));
    case Kind::List: {
      mstch::list out;
      for (const Value& item : v.as_list()) out.push_back(to_data(item, levels));
      return mstch::data(out);
    }
    case Kind::Mapping: {
      mstch::object out;
      for (const auto& e : v.as_mapping()) out.emplace(e.key, to_data(e.value, levels));
      return mstch::data(out);
    }
    case Kind::Element: return element_data(*v.as_element(), levels);
    default: return mstch::data(text_for_page(str(v)));
  }
}

// An element's tag and plain fields, and its element fields the same way a
// few levels down; its lists are left out (the page data lists what it shows).
mstch::data element_data(const DocNode& e, int levels) {
  mstch::object out;
  out.emplace("tag", mstch::data(text_for_page(e.get_tag())));
  for (const auto& f : e.fields()) {
    if (DocNode::is_base_name(f.key) || f.value.is_list() || f.value.is_mapping()) continue;
    if (f.value.is_element()) {
      if (levels > 0) out.emplace(f.key, element_data(*f.value.as_element(), levels - 1));
      continue;
    }
    out.emplace(f.key, to_data(f.value, levels));
  }
  if (auto name = e.property("name"); name && !e.has_field("name")) out.emplace("name", to_data(*name, levels));
  return mstch::data(out);
}

std::string read_template(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kLogViewTemplate).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("log view template not found: " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string t = text.str();
  for (const char* unsafe : {"{{{", "{{&", "{{="}) {
    if (t.find(unsafe) != std::string::npos)
      throw std::runtime_error("log view template " + path + " holds '" + unsafe +
                               "': only escaping tags may insert values");
  }
  return t;
}

}  // namespace

std::string RollupResult::text() const {
  switch (kind_) {
    case Kind::Passed: return "passed";
    case Kind::Skipped: return "skipped";
    case Kind::Blocked: return "blocked";
    case Kind::Failed: return "failed";
    case Kind::Errored: return "errored";
    case Kind::Aborted: return "aborted";
  }
  return "passed";
}

RollupResult get_overall_result(const Summary& summary) {
  RollupResult result = RollupResult::Passed;
  const std::pair<const char*, RollupResult::Kind> counters[] = {{"failed", RollupResult::Failed},
                                                                 {"errored", RollupResult::Errored},
                                                                 {"aborted", RollupResult::Aborted},
                                                                 {"blocked", RollupResult::Blocked},
                                                                 {"skipped", RollupResult::Skipped}};
  for (const auto& [counter, kind] : counters)
    if (summary.get_count(counter) != 0) result = result + kind;
  return result;
}

LogSlice read_log_slice(const std::string& path, std::int64_t begin, std::int64_t size) {
  if (path.empty()) throw std::runtime_error("cannot read a log slice: no log file");
  if (begin < 0) throw slice_error(path, "negative begin " + std::to_string(begin));
  std::string text = normalise_line_ends(valid_utf8(read_bytes(path, begin, size)));
  std::int64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return LogSlice{std::move(text), (lines + 2) * kLineHeight};
}

Mapping page_info(const DocNodePtr& context) {
  if (!context) throw std::runtime_error("no context to show");
  const DocNode& batchrun = element_at(*context, "batchrun");
  const Value& summary_value = context->field("summary");
  auto summary = summary_value.element_as<Summary>();
  if (!summary) throw std::runtime_error(context->text_form() + " holds no result summary");

  Mapping page{{"testscripts", List{}}};
  List& scripts = page["testscripts"].as_list();
  for (const Value& s : batchrun.list_field("testscripts")) scripts.push_back(script_entry(*s.as_element()));
  page.set("context", context);
  page.set("runtime", format_timedelta(batchrun.field("runtime").as_timespan()));
  const DateTime stoptime = batchrun.field("stoptime").as_datetime();
  page.set("date", format_time(stoptime, "%Y-%m-%d"));
  std::string overall = get_overall_result(*summary).text();
  for (char& c : overall) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  page.set("overall_result", overall);
  auto count = [&](const char* word) { return summary->get_count(word); };
  page.set("total_pass", count("passed") + count("passx"));
  page.set("total_fail", count("failed") + count("errored") + count("aborted") + count("blocked"));
  page.set("end_time", round_up_to_second(stoptime));
  return page;
}

std::string log_view_templates_dir() {
  const std::string dir = program_dir();
  if (dir.empty()) throw std::runtime_error("cannot find the running program's folder");
  return (std::filesystem::path(dir) / "logview" / "templates").string();
}

std::string generate_html(const DocNodePtr& context, const std::string& templates_dir) {
  const Mapping page = page_info(context);
  mstch::mustache tmpl(read_template(templates_dir));
  if (!tmpl.is_valid()) throw std::runtime_error("log view template: " + tmpl.error_message());
  mstch::object data;
  for (const auto& e : page) data.emplace(e.key, to_data(e.value, kElementLevels));
  std::string html = tmpl.render(mstch::data(data));
  if (!tmpl.error_message().empty()) throw std::runtime_error("log view template: " + tmpl.error_message());
  return html;
}

}  // namespace relvo

#include "logview/logview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/pkgutils.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "reports/tree_reading.hpp"

namespace relvo {

namespace mstch = kainjow::mustache;

// Where the bytes of a slice lie, as measured when the page data is taken
// (a member of LogViewPage's slices, so not in the unnamed namespace).
struct SliceExtent {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t begin = 0;
  std::int64_t count = 0;  // of bytes
};

namespace {

constexpr std::int64_t kLineHeight = 14;
// How deep the fields of an element are handed to the template.
constexpr int kElementLevels = 2;
// The page is handed out in pieces of about this size.
constexpr std::size_t kPagePiece = 1024 * 1024;

// A log slice that cannot be read: its text says which file and why.
class SliceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

SliceError slice_error(const std::string& path, const std::string& why) {
  return SliceError("cannot read the log slice of " + quote(path) + ": " + why);
}

std::int64_t height_of(std::int64_t lines) { return (lines + 2) * kLineHeight; }

// Opens the regular file `path` for reading and fills `st`; throws
// SliceError naming it otherwise.
int open_log(const std::string& path, struct stat& st) {
  // Non-blocking, so that opening a FIFO named by a client cannot hang the server.
  if (path.find('\0') != std::string::npos) throw slice_error(path, "the path holds a NUL character");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw slice_error(path, std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0) throw slice_error(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw slice_error(path, "not a regular file");
  return fd.release();
}

// Reads up to `count` bytes of `fd` from `begin`, `block` bytes at a time.
// Each turn calls consume(data, n, last) on the bytes not yet used, which
// answers how many of them it used; the rest stays in front of the next
// block. `last` is set once the slice or the file has ended (a file may
// shrink while it is read). Answers the number of bytes read.
template <class Consume>
std::int64_t read_blocks(int fd, const std::string& path, std::int64_t begin, std::int64_t count, std::size_t block,
                         Consume&& consume) {
  std::string buf(block + 8, '\0');
  std::size_t kept = 0;
  std::int64_t done = 0;
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(count - done, block));
    ssize_t n = 0;
    if (want > 0) {
      n = ::pread(fd, buf.data() + kept, want, static_cast<off_t>(begin + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw slice_error(path, std::strerror(errno));
      }
    }
    done += n;
    const std::size_t have = kept + static_cast<std::size_t>(n);
    const bool last = n == 0 || done == count;
    const std::size_t used = consume(buf.data(), have, last);
    kept = have - used;
    if (last) return done;
    if (kept > 0) std::memmove(buf.data(), buf.data() + used, kept);
  }
}

// Counts the line ends of a slice as its decoded text has them: CR LF, a
// lone CR and a lone LF count one each.
struct LineCounter {
  std::int64_t lines = 0;
  bool after_cr = false;

  std::size_t operator()(const char* p, std::size_t n, bool) {
    if (n == 0) return 0;
    if (after_cr && p[0] == '\n') --lines;  // a CR LF split between two blocks
    const char* end = p + n;
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', end - q))); ++q) ++lines;
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\r', end - q))); ++q) {
      ++lines;
      if (q + 1 < end && q[1] == '\n') --lines;
    }
    after_cr = p[n - 1] == '\r';
    return n;
  }
};

// The bytes that the decoder cannot copy as they are: CR, the start of a
// sequence beyond ASCII and, when escaping, what HTML escapes.
struct ByteClasses {
  bool special[256] = {};
  const char* escaped[256] = {};
  constexpr explicit ByteClasses(bool escape) {
    special[static_cast<unsigned char>('\r')] = true;
    for (int c = 0x80; c < 256; ++c) special[c] = true;
    if (!escape) return;
    // As the template engine escapes inserted values.
    const std::pair<char, const char*> html[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
    for (const auto& [c, text] : html) {
      special[static_cast<unsigned char>(c)] = true;
      escaped[static_cast<unsigned char>(c)] = text;
    }
  }
};

constexpr ByteClasses kPlainBytes(false);
constexpr ByteClasses kHtmlBytes(true);

// Decodes a slice block by block exactly as the whole slice would be decoded
// at once: bytes that are not part of a valid UTF-8 sequence become U+FFFD,
// CR LF and a lone CR become LF; with kHtmlBytes the text comes out escaped.
class SliceDecoder {
 public:
  SliceDecoder(const ByteClasses& classes, std::string& out) : classes_(classes), out_(out) {}

  std::size_t operator()(const char* p, std::size_t n, bool last) {
    const std::string_view s(p, n);
    std::size_t i = 0;
    if (after_cr_ && n > 0) {
      if (p[0] == '\n') i = 1;  // the LF of a CR LF split between two blocks
      after_cr_ = false;
    }
    while (i < n) {
      std::size_t run = i;
      while (run < n && !classes_.special[static_cast<unsigned char>(p[run])]) ++run;
      out_.append(p + i, run - i);
      i = run;
      if (i == n) break;
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '\r') {
        out_ += '\n';
        if (i + 1 < n) {
          if (p[i + 1] == '\n') ++i;
        } else {
          after_cr_ = true;
        }
        ++i;
      } else if (c < 0x80) {
        out_ += classes_.escaped[c];
        ++i;
      } else {
        // A sequence is judged on at most four bytes: keep a short tail for
        // the next block unless the slice ends here.
        if (!last && n - i < 4) break;
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0) {
          out_ += "\xEF\xBF\xBD";
          ++i;
        } else {
          out_.append(p + i, len);
          i += len;
        }
      }
    }
    return i;
  }

 private:
  const ByteClasses& classes_;
  std::string& out_;
  bool after_cr_ = false;
};

// Opens the slice's file and measures the slice: from `begin`, `size` bytes
// (to the end when `size` is negative), never past the end.
int open_slice(const std::string& path, std::int64_t begin, std::int64_t size, SliceExtent& x) {
  if (path.empty()) throw SliceError("cannot read the log slice: the section has no log file");
  if (begin < 0) throw slice_error(path, "negative begin " + std::to_string(begin));
  struct stat st {};
  const int fd = open_log(path, st);
  x.path = path;
  x.dev = st.st_dev;
  x.ino = st.st_ino;
  x.begin = begin;
  const std::int64_t end = st.st_size;
  x.count = begin >= end ? 0 : size < 0 ? end - begin : std::min(size, end - begin);
  return fd;
}

// ---------------------------------------------------------------- page data

const DocNode& element_at(const DocNode& e, std::string_view field) {
  const Value& v = e.field(field);
  if (!v.is_element())
    throw std::runtime_error("'" + e.class_name() + "' holds no element in '" + std::string(field) + "'");
  return *v.as_element();
}

// The reason a slice cannot be read, as the one line its section shows.
std::string unreadable_line(const SliceError& e) { return std::string(e.what()) + "\n"; }

std::int64_t line_ends(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

// Where a section's log slice lies, as its log file element records it.
struct SliceRef {
  std::string path;
  std::int64_t begin;
  std::int64_t size;
};

std::int64_t slice_attr(const DocNode& logfile, const std::string& path, const char* name, std::int64_t missing) {
  const auto& attrs = logfile.get_attrs();
  const Value* v = attrs ? attrs->find(name) : nullptr;
  if (!v) return missing;
  auto n = slice_offset(*v);
  if (!n) throw slice_error(path, "its " + std::string(name) + " is not an integer: " + repr(*v));
  return *n;
}

SliceRef slice_of(const DocNode& section) {
  std::string path = section.get_logfilepath();
  if (path.empty()) throw SliceError("cannot read the log slice: the section has no log file");
  auto logfile = section.get_logfile();
  const std::int64_t begin = slice_attr(*logfile, path, "begin", 0);
  const std::int64_t size = slice_attr(*logfile, path, "size", -1);
  return SliceRef{std::move(path), begin, size};
}

// The log entry of a section for the page data: {"data": text, "height": n}.
using LogEntryFn = std::function<Mapping(const DocNode& section)>;

// The entry with the slice's whole text, or the line saying why it cannot be read.
Mapping whole_log_entry(const DocNode& section) {
  std::string text;
  try {
    const SliceRef ref = slice_of(section);
    text = read_log_slice(ref.path, ref.begin, ref.size).text;
  } catch (const SliceError& e) {
    text = unreadable_line(e);
  }
  const std::int64_t height = height_of(line_ends(text));
  return Mapping{{"data", std::move(text)}, {"height", height}};
}

bool listed_version(const Value& v) {
  return !v.is_none() && !(v.is_text() && (v.as_text() == "none" || v.as_text() == "None"));
}

Mapping test_entry(const DocNodePtr& entry, const LogEntryFn& log_entry) {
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

Mapping script_entry(const DocNode& script, const LogEntryFn& log_entry) {
  const DocNode& initinfo = element_at(script, "initinfo");
  Mapping s{{"name", element_at(initinfo, "script").get("name")},
            {"id", initinfo.get("taskid")},
            {"runtime", script.field("runtime")},
            {"initinfo", script.field("initinfo")},
            {"testcases", List{}}};
  List& entries = s["testcases"].as_list();
  for (const char* list : {"commonSetup", "testcases", "commonCleanup"})
    for (const Value& e : script.list_field(list)) entries.push_back(test_entry(e.as_element(), log_entry));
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
  const std::pair<const char*, RollupResult::Kind> counters[] = {
      {"failed", RollupResult::Failed},   {"errored", RollupResult::Errored},  {"aborted", RollupResult::Aborted},
      {"blocked", RollupResult::Blocked}, {"skipped", RollupResult::Skipped},  {"unknown", RollupResult::Skipped},
      {"never_ran", RollupResult::Skipped}};
  for (const auto& [counter, kind] : counters)
    if (summary.get_count(counter) != 0) result = result + kind;
  if (summary.get_count("passed") == 0 && summary.get_count("passx") == 0) result = result + RollupResult::Skipped;
  return result;
}

LogSlice read_log_slice(const std::string& path, std::int64_t begin, std::int64_t size) {
  SliceExtent x;
  const UniqueFd file(open_slice(path, begin, size, x));
  std::string text;
  read_blocks(file.get(), path, x.begin, x.count, kLogSliceBlock, SliceDecoder(kPlainBytes, text));
  const std::int64_t height = height_of(line_ends(text));
  return LogSlice{std::move(text), height};
}

namespace {

Mapping collect_page(const DocNodePtr& context, const LogEntryFn& log_entry) {
  if (!context) throw std::runtime_error("no context to show");
  const DocNode& batchrun = element_at(*context, "batchrun");
  const Value& summary_value = context->field("summary");
  auto summary = summary_value.element_as<Summary>();
  if (!summary) throw std::runtime_error(context->text_form() + " holds no result summary");

  Mapping page{{"testscripts", List{}}};
  List& scripts = page["testscripts"].as_list();
  for (const Value& s : batchrun.list_field("testscripts")) scripts.push_back(script_entry(*s.as_element(), log_entry));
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

std::string render_page_template(const Mapping& page, const std::string& templates_dir) {
  mstch::mustache tmpl(read_template(templates_dir));
  if (!tmpl.is_valid()) throw std::runtime_error("log view template: " + tmpl.error_message());
  mstch::object data;
  for (const auto& e : page) data.emplace(e.key, to_data(e.value, kElementLevels));
  std::string html = tmpl.render(mstch::data(data));
  if (!tmpl.error_message().empty()) throw std::runtime_error("log view template: " + tmpl.error_message());
  return html;
}

// A mark no client text can hold by chance: control characters around 128
// random bits. A slice's place is the mark, its index and kMarkEnd.
std::string new_mark() {
  std::random_device random;
  std::string mark = "\x1Elogslice-";
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
    mark += word;
  }
  return mark + "-";
}

constexpr char kMarkEnd = '\x1F';

// Writes the escaped text of a measured slice into `buf`, handing `buf` to
// `flush` whenever it has grown to a page piece.
template <class Flush>
void stream_slice(const SliceExtent& x, std::size_t block, std::string& buf, Flush&& flush) {
  if (x.count == 0) return;
  try {
    struct stat st {};
    const UniqueFd file(open_log(x.path, st));
    if (st.st_dev != x.dev || st.st_ino != x.ino)
      throw slice_error(x.path, "the file was replaced while the page was written");
    SliceDecoder decode(kHtmlBytes, buf);
    read_blocks(file.get(), x.path, x.begin, x.count, block, [&](const char* p, std::size_t n, bool last) {
      const std::size_t used = decode(p, n, last);
      if (buf.size() >= kPagePiece) flush();
      return used;
    });
  } catch (const SliceError& e) {
    buf += mstch::html_escape(unreadable_line(e));
  }
}

}  // namespace

Mapping page_info(const DocNodePtr& context) { return collect_page(context, whole_log_entry); }

std::string log_view_templates_dir() {
  const std::string dir = program_dir();
  if (dir.empty()) throw std::runtime_error("cannot find the running program's folder");
  return (std::filesystem::path(dir) / "logview" / "templates").string();
}

struct LogViewPage::Slice {
  SliceExtent extent;
  std::string unreadable;  // when set, the line shown in place of the slice
};

LogViewPage::LogViewPage(const DocNodePtr& context, const std::string& templates_dir, std::size_t block)
    : mark_(new_mark()), block_(std::max<std::size_t>(block, 1)) {
  const Mapping page = collect_page(context, [this](const DocNode& section) {
    Slice slice;
    std::int64_t lines = 0;
    try {
      const SliceRef ref = slice_of(section);
      const UniqueFd file(open_slice(ref.path, ref.begin, ref.size, slice.extent));
      LineCounter counter;
      slice.extent.count = read_blocks(file.get(), ref.path, slice.extent.begin, slice.extent.count, block_, counter);
      lines = counter.lines;
    } catch (const SliceError& e) {
      slice = Slice{};
      slice.unreadable = unreadable_line(e);
      lines = line_ends(slice.unreadable);
    }
    std::string place = mark_ + std::to_string(slices_.size()) + kMarkEnd;
    slices_.push_back(std::move(slice));
    return Mapping{{"data", std::move(place)}, {"height", height_of(lines)}};
  });
  page_ = render_page_template(page, templates_dir);
}

LogViewPage::~LogViewPage() = default;

void LogViewPage::write(const Sink& out) const {
  std::string buf;
  buf.reserve(kPagePiece + 64);
  auto flush = [&] {
    if (!buf.empty()) out(buf);
    buf.clear();
  };
  auto put = [&](std::string_view text) {
    if (buf.size() + text.size() > kPagePiece) flush();
    if (text.size() >= kPagePiece) out(text);
    else buf.append(text);
  };
  const std::string_view page = page_;
  std::size_t pos = 0;
  for (std::size_t at; (at = page.find(mark_, pos)) != std::string_view::npos;) {
    const std::size_t digits = at + mark_.size();
    std::size_t end = digits;
    while (end < page.size() && end - digits < 20 && page[end] >= '0' && page[end] <= '9') ++end;
    std::size_t index = slices_.size();
    if (end > digits && end < page.size() && page[end] == kMarkEnd)
      std::from_chars(page.data() + digits, page.data() + end, index);
    if (index >= slices_.size()) {  // not a slice's place: the page's own text
      put(page.substr(pos, digits - pos));
      pos = digits;
      continue;
    }
    put(page.substr(pos, at - pos));
    const Slice& slice = slices_[index];
    if (!slice.unreadable.empty()) put(mstch::html_escape(slice.unreadable));
    else stream_slice(slice.extent, block_, buf, flush);
    pos = end + 1;
  }
  put(page.substr(pos));
  flush();
}

std::string generate_html(const DocNodePtr& context, const std::string& templates_dir) {
  const LogViewPage page(context, templates_dir);
  std::string html;
  page.write([&](std::string_view piece) { html.append(piece); });
  return html;
}

}  // namespace relvo

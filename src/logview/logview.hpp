// The HTML log view of a finished job: one page listing, for every test
// script of the test suite's batch run, its common setup, testcases and
// common cleanup with their results, run times and versions, and per section
// the text of that section's slice of its log file, with the suite's totals.
//
// The page is the template "log_view_template.html" of the log view's
// "templates" folder (installed beside the programs, in
// <program directory>/logview/templates/) rendered with one mapping, the
// page data (see page_info()). Every value is inserted escaped for HTML: a
// template that holds an unescaped tag ({{{x}}} or {{&x}}) or changes the
// tag delimiters is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "results/summary.hpp"
#include "toplevel/docnode.hpp"

namespace relvo {

inline constexpr const char* kLogViewTemplate = "log_view_template.html";

// The roll-up of results that the log view shows: combining two keeps the
// graver one, in the order passed < skipped < blocked < failed < errored <
// aborted.
class RollupResult {
 public:
  enum class Kind { Passed, Skipped, Blocked, Failed, Errored, Aborted };
  static constexpr Kind Passed = Kind::Passed;
  static constexpr Kind Skipped = Kind::Skipped;
  static constexpr Kind Blocked = Kind::Blocked;
  static constexpr Kind Failed = Kind::Failed;
  static constexpr Kind Errored = Kind::Errored;
  static constexpr Kind Aborted = Kind::Aborted;

  RollupResult(Kind k = Kind::Passed) : kind_(k) {}
  RollupResult operator+(RollupResult other) const { return other.kind_ > kind_ ? other : *this; }
  bool operator==(const RollupResult&) const = default;
  Kind kind() const { return kind_; }
  // "passed", "skipped", ...
  std::string text() const;

 private:
  Kind kind_;
};

// Passed, combined in turn with Failed, Errored, Aborted, Blocked and Skipped
// for each of those counters of the summary that is not zero, then with
// Skipped for "unknown" and for "never_ran" when they are not zero. A summary
// that counted no pass at all gives no better than Skipped, so a job in which
// no testcase passed is never shown as passed.
RollupResult get_overall_result(const Summary& summary);

// The text of a log slice and the height that shows it.
struct LogSlice {
  std::string text;
  std::int64_t height;  // (number of line ends + 2) * 14
};

// Reads `size` bytes of the file from byte `begin` (to the end when `size`
// is negative, never past the end), then decodes them: bytes that are not
// UTF-8 become U+FFFD, CR LF and a lone CR become LF. Only a regular file is
// read. Throws std::runtime_error for an empty path, a file that cannot be
// opened or read or is no regular file, and a negative `begin`.
LogSlice read_log_slice(const std::string& path, std::int64_t begin, std::int64_t size);

// The page data of the test suite `context` (it must have a batch run and a
// summary): "testscripts", "context", "runtime", "date", "overall_result",
// "total_pass", "total_fail", "end_time", as the page template reads them.
// A section whose log slice cannot be read (no log file, a file that is
// missing, unreadable or no regular file, a begin or size that is not a
// usable offset) shows, as its log text, one line that names the file and
// says why.
Mapping page_info(const DocNodePtr& context);

// The folder the template is read from: "logview/templates" beside the
// running program.
std::string log_view_templates_dir();

// How many bytes of a log slice are read at a time.
inline constexpr std::size_t kLogSliceBlock = 256 * 1024;

// The page of a test suite, made in two steps so that no log slice is ever
// held whole: the constructor collects the page data, measures each section's
// slice (its extent and its number of lines, which sets the height) and
// renders the template with a mark in place of each slice's text; write()
// then hands out the page, each slice read again block by block and escaped
// for HTML as the template engine escapes values. A slice whose file was
// replaced between the two steps (rotated, say), or cannot be read again,
// shows the line saying why in place of its text, or of the rest of it.
class LogViewPage {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Throws on what fails the whole page: a context that is not the test
  // suite, an element the page data needs that is missing, a template that
  // cannot be read or rendered.
  explicit LogViewPage(const DocNodePtr& context, const std::string& templates_dir = log_view_templates_dir(),
                       std::size_t block = kLogSliceBlock);
  ~LogViewPage();
  LogViewPage(const LogViewPage&) = delete;
  LogViewPage& operator=(const LogViewPage&) = delete;

  // Hands the page to `out` in pieces of bounded size, in order. Exceptions
  // of `out` pass through.
  void write(const Sink& out) const;

 private:
  struct Slice;
  std::vector<Slice> slices_;
  std::string mark_;       // begins each slice's place in page_
  std::string page_;       // the rendered template
  std::size_t block_;
};

// The rendered page of `context` as one text (LogViewPage written into it).
std::string generate_html(const DocNodePtr& context, const std::string& templates_dir = log_view_templates_dir());

}  // namespace relvo

/*
 * Implements the logger tree and its handlers. Logger::get keeps every logger in a registry that
 * is never destroyed, guarded by one mutex, and creates missing ancestors along the dotted name.
 * Logger::log checks the effective level, then hands the record to the handlers of the logger and
 * each ancestor in turn. It stops after the first logger whose propagation is off. Each handler
 * filters again by its own level before emit. FileLogHandler counts the lines it cannot write and
 * writes a note of them before its next successful record.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>

#include "core/clock.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace relvo {

// Each step decodes one UTF-8 sequence. A bad sequence or a control character is written as \xNN
// of its first byte, so "a\nb" becomes "a\x0ab". A bad byte advances by one.
std::string loggable(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = text.size();
  if (cut > max_bytes) {
    cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  out.reserve(cut + 32);
  for (std::size_t i = 0; i < cut;) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      i += n ? n : 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  // For example, a 350-byte text with a limit of 300 ends with "...[50 more bytes]".
  if (cut < text.size()) out += "...[" + std::to_string(text.size() - cut) + " more bytes]";
  return out;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::NotSet: return "NOTSET";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "LEVEL";
}

void LogHandler::handle(const LogRecord& r) {
  // The default handler level, NotSet (0), lets every record through.
  if (static_cast<int>(r.level) >= static_cast<int>(level_)) emit(r);
}

std::string LogHandler::format(const LogRecord& r) {
  DateTime t = now();
  // The time comes from the swappable clock, so a FixedClock also fixes log stamps. Its count is
  // in microseconds, so 12:00:05.123456 gives 123.
  auto ms = (t.time_since_epoch().count() / 1000) % 1000;
  return fmt::format("{},{:03d} - {} - {} - {}", format_time(t, "%Y-%m-%d %H:%M:%S"), ms, r.logger,
                     level_name(r.level), r.message);
}

FileLogHandler::FileLogHandler(const std::string& path) : path_(path) {
  std::error_code ignored;  // a directory that cannot be made fails the open below
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  do {
    // The open is retried when a signal interrupts it. The mode 0666 is further narrowed by the
    // umask.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the log file '" + path + "'");
}

FileLogHandler::~FileLogHandler() { close(); }

std::size_t FileLogHandler::lost_lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

bool FileLogHandler::write_line(std::string_view line) {
  std::string ended;
  // cut_ means an earlier failed write stopped inside a line. The leading '\n' ends that line so
  // this record starts its own.
  if (cut_) {  // the last line was cut short: end it first
    ended.reserve(line.size() + 1);
    ended += '\n';
    ended += line;
    line = ended;
  }
  // write_all's result is used as the number of bytes that did not reach the file.
  const std::size_t left = write_all(fd_, line);
  if (left == 0) {
    cut_ = false;
    return true;
  }
  // Only the first lost line of a run sets the error that the note will name.
  if (lost_ == 0) lost_error_ = errno;
  const std::size_t written = line.size() - left;
  // When nothing was written, cut_ keeps its old value, because the newline prefix did not reach
  // the file either.
  if (written > 0) cut_ = line[written - 1] != '\n';
  return false;
}

bool FileLogHandler::write_loss_note(const std::string& logger) {
  if (lost_ == 0) return true;
  const std::string message =
      fmt::format("{} report log {} could not be written ({})", lost_, lost_ == 1 ? "line" : "lines",
                  std::generic_category().message(lost_error_));
  // If the note fails, lost_ stays as it was, and emit adds the current record to the count.
  if (!write_line(format(LogRecord{logger, LogLevel::Warning, message}) + "\n")) return false;
  lost_ = 0;
  lost_error_ = 0;
  return true;
}

void FileLogHandler::emit(const LogRecord& r) {
  const std::string line = format(r) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  // The note goes before the record so a reader sees the loss first. If the note fails, the record
  // is not tried.
  if (!write_loss_note(r.logger) || !write_line(line)) {
    ++lost_;
    last_logger_ = r.logger;  // whose the note is, if it can only be written on closing
  }
}

void FileLogHandler::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  write_loss_note(last_logger_);  // a last chance; lines still lost stay untold
  ::close(fd_);
  fd_ = -1;
}

void StreamLogHandler::emit(const LogRecord& r) {
  std::string line = format(r) + "\n";
  std::FILE* f = to_stderr_ ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), f);
  // Flushing every record leaves nothing in the stdio buffer for a fork to copy.
  std::fflush(f);
}

void StreamLogHandler::flush() { std::fflush(to_stderr_ ? stderr : stdout); }

bool MemoryLogHandler::contains(std::string_view text) const {
  return std::any_of(records.begin(), records.end(),
                     [&](const LogRecord& r) { return r.message.find(text) != std::string::npos; });
}

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>> loggers;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

// Runs with the registry mutex held and recurses upward. "oxbench.relvo" first makes "oxbench",
// then the root "". The map holds unique_ptrs, so Logger addresses, parent pointers and returned
// references stay valid as the map grows.
Logger& get_locked(Registry& reg, const std::string& name) {
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return *it->second;
  Logger* parent = nullptr;
  if (!name.empty()) {
    auto dot = name.rfind('.');
    parent = &get_locked(reg, dot == std::string::npos ? std::string() : name.substr(0, dot));
  }
  auto logger = std::make_unique<Logger>(name, parent);
  // With the root at Warning, a logger with no level set anywhere up its chain filters at Warning.
  if (name.empty()) logger->set_level(LogLevel::Warning);
  Logger& ref = *logger;
  reg.loggers.emplace(name, std::move(logger));
  return ref;
}
}  // namespace

Logger& Logger::get(const std::string& name) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  return get_locked(reg, name);
}

// Handlers are copied under the lock and flushed after it is released, so a flush never runs while
// the registry is locked.
void Logger::flush_all() {
  Registry& reg = registry();
  std::vector<std::shared_ptr<LogHandler>> all;
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    for (auto& [_, l] : reg.loggers)
      for (auto& h : l->handlers_) all.push_back(h);
  }
  for (auto& h : all) h->flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

LogLevel Logger::effective_level() const {
  // Returns the first level set going upward. For "oxbench.relvo", with neither it nor "oxbench"
  // set, that is the root's Warning.
  for (const Logger* l = this; l; l = l->parent_)
    if (l->level_ != LogLevel::NotSet) return l->level_;
  return LogLevel::NotSet;
}

bool Logger::enabled_for(LogLevel l) const {
  return static_cast<int>(l) >= static_cast<int>(effective_level());
}

void Logger::add_handler(std::shared_ptr<LogHandler> h) {
  // A handler already present is not added again, so one logger never emits a record twice through
  // it.
  if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& h) {
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), h), handlers_.end());
}

std::vector<std::shared_ptr<LogHandler>> Logger::handlers() const { return handlers_; }

void Logger::clear_handlers() {
  // handlers() returns a copy, so remove_handler inside the loop cannot disturb the iteration.
  for (const auto& h : handlers()) {
    try {
      h->close();
    } catch (...) {
    }
    remove_handler(h);
  }
}

void Logger::log(LogLevel level, std::string_view message) {
  // The level is checked before the record is built. Each handler's own level can filter further.
  if (!enabled_for(level)) return;
  LogRecord r{name_, level, std::string(message)};
  for (Logger* l = this; l; l = l->parent_) {
    for (auto& h : l->handlers_) h->handle(r);
    if (!l->propagate_) break;
  }
}

Logger& setup_logger() {
  // A function-local static, so the stderr handler is added only on the first call.
  static Logger& family = []() -> Logger& {
    Logger& l = Logger::get("oxbench");
    auto to_stderr = std::make_shared<StreamLogHandler>(true);
    to_stderr->set_level(LogLevel::Warning);
    l.add_handler(std::move(to_stderr));
    return l;
  }();
  return family;
}

}  // namespace relvo

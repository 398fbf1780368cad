// Named loggers with a parent chain ("oxbench.relvo" and its children), levels,
// switchable propagation and handlers that can be added, closed and removed.
// Every handler writes synchronously: the server forks, so no logging thread may exist.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace relvo {

// How many bytes of one text that comes from outside (a client's value, an
// error's message) a record quotes.
inline constexpr std::size_t kLoggedTextBytes = 300;
// How many bytes of one message built from such texts (a refusal naming the
// contexts and ids a client sent) a record keeps.
inline constexpr std::size_t kLoggedMessageBytes = 2000;

// At most `max_bytes` of `text` (cut at a character boundary, the number of
// bytes left out noted), with line breaks, control characters and bytes that
// are not UTF-8 escaped, so that one record stays one short line.
std::string loggable(std::string_view text, std::size_t max_bytes = kLoggedTextBytes);

enum class LogLevel : int { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* level_name(LogLevel level);  // "DEBUG", "WARNING", ...

struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string message;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  void handle(const LogRecord& r);
  virtual void flush() {}
  virtual void close() {}
  void set_level(LogLevel l) { level_ = l; }
  LogLevel level() const { return level_; }

 protected:
  virtual void emit(const LogRecord& r) = 0;
  // "2026-12-14 12:00:05,123 - oxbench.relvo - DEBUG - message"
  static std::string format(const LogRecord& r);

 private:
  LogLevel level_ = LogLevel::NotSet;
};

// Appends formatted records to a file, each with one write of its own (the
// file is opened for appending, so the server and its controlling process
// can share it line by line).
//
// A record that cannot be written (a full disk, a file-size limit, an I/O
// error) is counted as lost and never raised: logging never changes what the
// caller was doing. The first record written after such a loss is preceded by
// one WARNING record of the same logger,
//   "N report log lines could not be written (No space left on device)",
// naming the error of the first lost line. A line cut short by the failure is
// ended first, so every record still begins a line of its own.
class FileLogHandler : public LogHandler {
 public:
  // Opens (creates) `path` for appending; throws std::system_error naming it.
  explicit FileLogHandler(const std::string& path);
  ~FileLogHandler() override;
  // Records are written as they come: nothing is held back.
  void flush() override {}
  // Tries once more to write the note of lost lines, then closes the file.
  void close() override;
  const std::string& path() const { return path_; }
  // Records lost since the last one written.
  std::size_t lost_lines() const;

 protected:
  void emit(const LogRecord& r) override;

 private:
  // Writes `line` whole; false when it failed, `lost_error_` and `cut_` then
  // say why and whether part of it reached the file.
  bool write_line(std::string_view line);
  // The note of lost lines, when there are any; true when none remain unnoted.
  bool write_loss_note(const std::string& logger);

  std::string path_;
  int fd_ = -1;
  std::size_t lost_ = 0;
  int lost_error_ = 0;  // errno of the first lost line of this loss
  bool cut_ = false;    // the file ends inside a line
  std::string last_logger_;
  mutable std::mutex mu_;
};

// Writes formatted records to standard output or standard error.
class StreamLogHandler : public LogHandler {
 public:
  explicit StreamLogHandler(bool to_stderr = false) : to_stderr_(to_stderr) {}
  void flush() override;

 protected:
  void emit(const LogRecord& r) override;

 private:
  bool to_stderr_;
};

// Keeps records in memory; for tests.
class MemoryLogHandler : public LogHandler {
 public:
  std::vector<LogRecord> records;
  bool contains(std::string_view text) const;

 protected:
  void emit(const LogRecord& r) override { records.push_back(r); }
};

class Logger {
 public:
  // The logger of that dotted name, made on first use; "" is the root.
  static Logger& get(const std::string& name);
  // Flushes every handler of every logger (before a fork).
  static void flush_all();

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }
  void set_level(LogLevel l) { level_ = l; }
  LogLevel level() const { return level_; }
  LogLevel effective_level() const;
  bool enabled_for(LogLevel l) const;
  void set_propagate(bool p) { propagate_ = p; }
  bool propagate() const { return propagate_; }

  void add_handler(std::shared_ptr<LogHandler> h);
  void remove_handler(const std::shared_ptr<LogHandler>& h);
  std::vector<std::shared_ptr<LogHandler>> handlers() const;
  // Closes every handler, then removes it; a handler that fails to close is
  // removed all the same.
  void clear_handlers();

  void log(LogLevel level, std::string_view message);
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) { logf(LogLevel::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) { logf(LogLevel::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) { logf(LogLevel::Warning, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) { logf(LogLevel::Error, f, std::forward<A>(a)...); }

  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

 private:
  template <class... A>
  void logf(LogLevel l, fmt::format_string<A...> f, A&&... a) {
    if (enabled_for(l)) log(l, fmt::format(f, std::forward<A>(a)...));
  }

  std::string name_;
  Logger* parent_;
  LogLevel level_ = LogLevel::NotSet;
  bool propagate_ = true;
  std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// Sets up the logger of the product family ("oxbench") for a program: its
// warnings and errors go to standard error. Calling it again changes nothing.
// Loggers that do not propagate (the report logger) keep to their own handlers.
Logger& setup_logger();

}  // namespace relvo

// Shared set-up of the conductor tests: a fresh logs directory and a clean
// report logger for each test, with its records kept in memory; for the
// in-process request tests, a Conductor logging there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "conductor/conductor.hpp"
#include "core/logging.hpp"
#include "exceptions/aux_faults.hpp"
#include "exceptions/fault_catalog.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo::testing {

inline void reset_report_logger() { Logger::get("oxbench.relvo").clear_handlers(); }

// The host of the clients that the tests register.
inline constexpr const char* kHost = "testhost";

// A request mapping naming client `pid` on kHost, with more named values.
inline Mapping who(const char* pid, Mapping more = {}) {
  more.set("clienthost", kHost);
  more.set("pid", pid);
  return more;
}

// The text of the error that `call` raises: the message of a refusal,
// "UnknownClientError" for an unknown caller, "<class name>: <message>" for a
// validation error; a test failure if it raises none.
inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidOperationError& e) {
    return e.message;
  } catch (const UnknownClientError&) {
    return "UnknownClientError";
  } catch (const ValidationError& e) {
    return e.class_name() + ": " + e.message();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// One key line of a request's help text (conductor/request_help.hpp):
// "<indent><name>  <type>, mandatory|optional[: note]".
struct HelpKey {
  std::size_t depth;  // 0 for a key of the request's own mapping
  std::string name;
  std::string type;
  bool mandatory;
  bool operator==(const HelpKey&) const = default;
};

// The key lines of a help text, in order; a group's keys ("In a test script,
// also:") included.
inline std::vector<HelpKey> help_keys(const std::string& help) {
  static const std::regex line(R"(^  ( *)(\S+) +(.+?), (mandatory|optional)(: .*)?$)");
  std::vector<HelpKey> out;
  std::size_t start = 0;
  while (start <= help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    std::smatch m;
    const std::string text = help.substr(start, end - start);
    if (std::regex_match(text, m, line))
      out.push_back({static_cast<std::size_t>(m[1].length()) / 2, m[2].str(), m[3].str(), m[4].str() == "mandatory"});
    start = end + 1;
  }
  return out;
}

// The mandatory keys of the request's own mapping (or its plain values), in order.
inline std::vector<std::string> mandatory_keys(const std::string& help) {
  std::vector<std::string> out;
  for (const HelpKey& k : help_keys(help))
    if (k.depth == 0 && k.mandatory) out.push_back(k.name);
  return out;
}

class ConductorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_report_logger();
    char tmpl[] = "/tmp/relvo-conductor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    logsdir_ = root_ + "/logs";
    records_ = std::make_shared<MemoryLogHandler>();
    Logger::get("oxbench.relvo").add_handler(records_);
  }
  void TearDown() override {
    reset_report_logger();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
  std::string logsdir_;
  std::shared_ptr<MemoryLogHandler> records_;
};

// A Conductor in process, logging in logsdir_, and the requests of its
// clients on kHost, each named by its pid.
class RequestsTest : public ConductorTest {
 protected:
  void SetUp() override {
    ConductorTest::SetUp();
    c_ = std::make_unique<Conductor>(logsdir_, "relvo.log");
  }
  void TearDown() override {
    c_.reset();
    ConductorTest::TearDown();
  }

  // Request `name` with its named arguments.
  Value req(std::string_view name, Mapping args) { return c_->call(name, List{Value(std::move(args))}); }
  // Registers client `pid`, under client `parent` ("" for none).
  void reg(const char* pid, const char* parent = "") {
    c_->call("register_client", {kHost, pid, kHost, parent});
  }
  DocNodePtr cur(const char* pid) { return c_->_get_current_context(kHost, pid); }
  std::int64_t stack_size() { return c_->call("get_stack_size", {Mapping{}}).as_int(); }
  void lenient() { c_->set_mode(Mapping{{"mode", "lenient"}}); }
  TestSuitePtr suite() const { return c_->relvo()->testsuite(); }

  // Launcher "1" with the suite open (and its batch run unless told not to).
  void open_suite(bool batchrun = true) {
    reg("1");
    req("start_testsuite",
        who("1", {{"name", "job"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a.zip"}}));
    if (batchrun) req("start_batchrun", who("1"));
  }
  // Then script client "2" under it with a test script logging to
  // `logfilepath` open, given `more` values too.
  void open_job_script(const std::string& logfilepath, const Mapping& more = {}) {
    open_suite();
    reg("2", "1");
    Mapping args{{"logfilepath", logfilepath}};
    for (const auto& [key, value] : more) args.set(key, value);
    req("start_testscript", who("2", std::move(args)));
  }

  // The records at a level, in order.
  std::vector<std::string> at_level(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : records_->records)
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> warnings() const { return at_level(LogLevel::Warning); }

  std::unique_ptr<Conductor> c_;
};

}  // namespace relvo::testing

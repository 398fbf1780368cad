// Shared set-up of the conductor tests: a fresh logs directory and a clean
// report logger for each test, with its records kept in memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/logging.hpp"
#include "exceptions/fault_catalog.hpp"

namespace relvo::testing {

inline void reset_report_logger() {
  Logger& report = Logger::get("oxbench.relvo");
  for (const auto& h : report.handlers()) {
    h->close();
    report.remove_handler(h);
  }
}

// The host of the clients that the tests register.
inline constexpr const char* kHost = "testhost";

// A request mapping naming client `pid` on kHost, with more named values.
inline Mapping who(const char* pid, Mapping more = {}) {
  more.set("clienthost", kHost);
  more.set("pid", pid);
  return more;
}

// The message of the InvalidOperationError that `call` raises; a test failure if it raises none.
inline std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidOperationError& e) {
    return e.message;
  }
  ADD_FAILURE() << "no fault";
  return "";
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

}  // namespace relvo::testing

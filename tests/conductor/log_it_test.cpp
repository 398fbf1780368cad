// The logging wrapper writes a bounded, escaped line whatever a client sends.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "conductor/log_it.hpp"

namespace relvo {
namespace {

// Two records are expected below: the call line, then the failure line carrying the thrown
// message.
TEST(LogIt, ClientValuesAreBoundedAndEscaped) {
  Logger& log = Logger::get("relvo-test.log_it");
  auto records = std::make_shared<MemoryLogHandler>();
  log.add_handler(records);
  log.set_level(LogLevel::Debug);

  // A million bytes, then a newline and text shaped like a whole further log record; written raw,
  // it would split the line and show a record the logger never made.
  const std::string huge = std::string(1'000'000, 'x') + "\n2026-01-01 00:00:00,000 - oxbench.relvo - ERROR - forged";
  const List params{Mapping{{"clienthost", huge}, {"pid", "7\r\n"}}};
  EXPECT_THROW(log_it(log, "start_testcase", params, [&]() -> Value { throw std::runtime_error(huge); }),
               std::runtime_error);
  ASSERT_EQ(records->records.size(), 2u);
  for (const LogRecord& r : records->records) {
    EXPECT_LT(r.message.size(), 1000u) << r.message.substr(0, 100);
    EXPECT_EQ(r.message.find('\n'), std::string::npos);
    EXPECT_EQ(r.message.find('\r'), std::string::npos);
    // Each line is cut well short of the value, and the cut is marked by a note that ends in "more
    // bytes]".
    EXPECT_NE(r.message.find("more bytes]"), std::string::npos);
  }
  EXPECT_TRUE(records->records[0].message.starts_with("start_testcase called by ('xxx"));
  // The pid's carriage return and newline come out as the escapes \r\n inside a quoted string, so
  // the line stays one line.
  EXPECT_TRUE(records->records[0].message.ends_with(", '7\\r\\n')"));
  EXPECT_TRUE(records->records[1].message.starts_with("start_testcase failed: xxx"));

  // Short values are written whole; results pass through.
  EXPECT_EQ(log_it(log, "get", {Mapping{{"clienthost", "h"}, {"pid", Value(5)}}}, [] { return Value(3); }), Value(3));
  EXPECT_EQ(records->records.back().message, "get called by ('h', 5)");
  log.remove_handler(records);
}

}  // namespace
}  // namespace relvo

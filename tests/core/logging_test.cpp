#include <gtest/gtest.h>

#include "core/logging.hpp"

namespace relvo {
namespace {

TEST(LoggingTest, ChildRecordsPropagateUntilOff) {
  auto top = std::make_shared<MemoryLogHandler>();
  auto mid = std::make_shared<MemoryLogHandler>();
  Logger& root = Logger::get("logtest");
  Logger& parent = Logger::get("logtest.parent");
  Logger& child = Logger::get("logtest.parent.child");
  EXPECT_EQ(child.parent(), &parent);
  root.add_handler(top);
  parent.add_handler(mid);
  parent.set_level(LogLevel::Debug);

  child.debug("hello {}", 1);
  EXPECT_TRUE(mid->contains("hello 1"));
  EXPECT_TRUE(top->contains("hello 1"));

  parent.set_propagate(false);
  child.warning("stop here");
  EXPECT_TRUE(mid->contains("stop here"));
  EXPECT_FALSE(top->contains("stop here"));

  parent.set_level(LogLevel::Info);
  child.debug("hidden");
  EXPECT_FALSE(mid->contains("hidden"));
  root.remove_handler(top);
  parent.remove_handler(mid);
}

TEST(LoggingTest, LoggableTextIsShortAndOneLine) {
  EXPECT_EQ(loggable("caf\xC3\xA9 ok"), "caf\xC3\xA9 ok");
  EXPECT_EQ(loggable("a\nb\x01\x7F\xFF"), "a\\x0ab\\x01\\x7f\\xff");
  EXPECT_EQ(loggable("abcdef", 4), "abcd...[2 more bytes]");
  EXPECT_EQ(loggable("ab\xF0\x9F\x98\x80", 4), "ab...[4 more bytes]");  // never half a character
}

}  // namespace
}  // namespace relvo

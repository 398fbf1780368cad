/*
 * Checks three path and time helpers. get_file_name returns what follows the last slash, or empty
 * when the path ends in one. get_file_size throws FileSizeError for anything that is not a regular
 * file. format_timedelta writes a day count and microseconds only when they are present.
 */
#include "core/pkgutils.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace relvo {
namespace {

TEST(PkgUtilsTest, FileNameIsTheLastPathPart) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"/logs/run.log", "run.log"}, {"run.log", "run.log"}, {"", ""}, {"logs/", ""}, {"/", ""}};
  for (const auto& c : cases) EXPECT_EQ(get_file_name(c.in), c.out) << c.in;
}

TEST(PkgUtilsTest, FileSizeOnlyOfRegularFiles) {
  EXPECT_THROW(get_file_size(""), FileSizeError);
  EXPECT_THROW(get_file_size("/nonexistent/x.log"), FileSizeError);
  // /dev/null exists but is a device and /tmp is a directory, so existing paths are refused too,
  // not only missing ones.
  EXPECT_THROW(get_file_size("/dev/null"), FileSizeError);
  EXPECT_THROW(get_file_size("/tmp"), FileSizeError);
}

TEST(PkgUtilsTest, RunTimeText) {
  using namespace std::chrono;
  EXPECT_EQ(format_timedelta(seconds(0)), "0:00:00");
  // 26 hours are split into a leading "1 day, " and 2 hours, so the hour field stays below 24.
  EXPECT_EQ(format_timedelta(hours(26) + minutes(3) + seconds(4)), "1 day, 2:03:04");
  EXPECT_EQ(format_timedelta(milliseconds(250)), "0:00:00.250000");
}

}  // namespace
}  // namespace relvo

#include "core/text_case.hpp"

#include <gtest/gtest.h>

namespace relvo {
namespace {

TEST(TextCase, LettersChangeOneForOneAndOtherBytesStay) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"PASSED", "passed", "PASSED"},
      {"Never_Ran 42", "never_ran 42", "NEVER_RAN 42"},
      {"", "", ""},
      {"ÉCHOUÉ", "échoué", "ÉCHOUÉ"},
      {"Ωμέγα", "ωμέγα", "ΩΜΈΓΑ"},
      {"straße", "straße", "STRAßE"},  // no one-letter capital form: kept
      {"a\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},  // a byte that is no UTF-8 is kept
      {"日本", "日本", "日本"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower_text(c.text), c.lower) << c.text;
    EXPECT_EQ(upper_text(c.text), c.upper) << c.text;
  }
}

}  // namespace
}  // namespace relvo

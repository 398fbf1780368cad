// Suite attachment and suite abort: written forms and the checked setter.
#include <gtest/gtest.h>

#include "exceptions/aux_faults.hpp"
#include "support/element_testing.hpp"
#include "testsuite/postenclosure.hpp"
#include "testsuite/stopmark.hpp"

namespace relvo {
namespace {

using testutil::xml_of;

TEST(PostEnclosureTest, WritesLocationAsText) {
  PostEnclosure fresh;
  EXPECT_EQ(xml_of(fresh), "<?xml version=\"1.0\" ?>\n<postEnclosure/>\n");
  PostEnclosure numbered;
  numbered.set_field("location", 42);
  EXPECT_EQ(xml_of(numbered), "<?xml version=\"1.0\" ?>\n<postEnclosure>42</postEnclosure>\n");
  PostEnclosure path;
  // The ampersand in the path is escaped in the written text.
  path.set_field("location", "/logs/a&b.txt");
  EXPECT_EQ(xml_of(path),
            "<?xml version=\"1.0\" ?>\n<postEnclosure>/logs/a&amp;b.txt</postEnclosure>\n");
}

TEST(StopMarkTest, FreshAndFilledForms) {
  StopMark fresh;
  // A fresh abort writes both of its children empty.
  EXPECT_EQ(xml_of(fresh), "<?xml version=\"1.0\" ?>\n<abort>\n  <time/>\n  <type/>\n</abort>\n");

  // `type` is stored before `time`, yet the written order stays time, type.
  StopMark filled;
  // pid is accepted but not written.
  filled.set_args({{"type", "15"}, {"time", "2026-12-14T12:00:05"}, {"pid", "9"}});
  EXPECT_EQ(xml_of(filled),
            "<?xml version=\"1.0\" ?>\n<abort>\n  <time>2026-12-14T12:00:05</time>\n"
            "  <type>15</type>\n</abort>\n");

  StopMark partial;
  partial.set_args({{"type", "9"}});
  // A null time removes the time element, which leaves only type.
  partial.set_args({{"time", Value()}});
  EXPECT_EQ(xml_of(partial), "<?xml version=\"1.0\" ?>\n<abort>\n  <type>9</type>\n</abort>\n");
}

TEST(StopMarkTest, ChecksEverythingBeforeStoring) {
  StopMark m;
  try {
    // Both values are numbers, and the error message must name time.
    m.set_args({{"type", 15}, {"time", 3}});
    FAIL() << "expected TypeMismatchError";
  } catch (const TypeMismatchError& e) {
    EXPECT_NE(std::string(e.what()).find("for time"), std::string::npos) << e.what();
  }
  // A valid time in the same call as a bad type is not stored either, so both fields stay empty.
  EXPECT_THROW(m.set_args({{"time", "now"}, {"type", 15}}), TypeMismatchError);
  EXPECT_EQ(m.get("time"), Value(""));
  EXPECT_EQ(m.get("type"), Value(""));
}

}  // namespace
}  // namespace relvo

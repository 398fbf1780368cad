// Test helpers: a fixed clock and the printed form of one element.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/xml_printer.hpp"
#include "toplevel/docnode.hpp"

namespace relvo::testutil {

// The element as the reports print it, without the XML declaration.
inline std::string xml_of(const DocNode& e) {
  pugi::xml_document doc;
  e.generate_dom(doc);
  const std::string text = print_xml(doc);
  return text.substr(text.find('\n') + 1);
}

// Every clock reading is 2026-12-14 12:00:00.250000 unless a test moves it.
class FixedTime : public ::testing::Test {
 protected:
  std::shared_ptr<FixedClock> clock_ =
      std::make_shared<FixedClock>(make_datetime(2026, 12, 14, 12, 0, 0, 250000));
  ScopedClock guard_{clock_};
};

}  // namespace relvo::testutil

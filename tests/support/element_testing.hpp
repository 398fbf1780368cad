// Helpers shared by the element tests: the printed XML of one element and a
// fixed clock for the times elements stamp on themselves.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/xml_printer.hpp"
#include "toplevel/docnode.hpp"

namespace relvo::testutil {

// The declaration line that opens every printed document.
inline constexpr const char* kXmlDecl = "<?xml version=\"1.0\" ?>\n";

// The element written alone as a document, in the report form.
inline std::string xml_of(const DocNode& e) {
  pugi::xml_document doc;
  e.generate_dom(doc);
  return print_xml(doc);
}

// The element as the reports print it, without the XML declaration.
inline std::string xml_without_decl(const DocNode& e) {
  const std::string text = xml_of(e);
  return text.substr(text.find('\n') + 1);
}

// A test whose clock reads 2026-12-14 12:00:00 and `Micros` microseconds
// until the test moves `clock_`.
template <int Micros>
class FixedClockAtNoon : public ::testing::Test {
 protected:
  std::shared_ptr<FixedClock> clock_ =
      std::make_shared<FixedClock>(make_datetime(2026, 12, 14, 12, 0, 0, Micros));
  ScopedClock scoped_clock_{clock_};
};

// The usual fixture of the element tests: the clock stands at 12:00:00.250000.
using FixedTime = FixedClockAtNoon<250000>;

}  // namespace relvo::testutil

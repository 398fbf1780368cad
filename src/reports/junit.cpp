/*
 * Builds a JUnit XML document from suites of cases. Each suite's counts are totalled from its
 * cases and written as attributes before its testcase elements, and those totals are summed for
 * the root, whose attributes are written last, once every suite has been seen. Each entry of a
 * case becomes a child element whose tag and "type" attribute both come from its kind. The
 * system-out and system-err elements follow it and are written for every case, even when their
 * texts are empty.
 */
#include "reports/junit.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <cstdio>

#include "core/xml_printer.hpp"

namespace relvo {

namespace {

const char* entry_tag(JUnitEntry::Kind k) {
  switch (k) {
    case JUnitEntry::Kind::Failure: return "failure";
    case JUnitEntry::Kind::Error: return "error";
    case JUnitEntry::Kind::Skipped: return "skipped";
  }
  // Reached only by a Kind value outside the three enumerators; such an entry is written as a
  // failure.
  return "failure";
}

struct Counts {
  std::int64_t tests = 0, failures = 0, errors = 0, skipped = 0;
  TimeSpan time{0};

  // A case counts at most once per kind: two failure entries add one to failures, while a failure
  // plus a skipped entry adds one to each. A zero or negative elapsed span adds nothing to the
  // time.
  void add(const JUnitCase& c) {
    ++tests;
    bool failed = false, errored = false, skip = false;
    for (const JUnitEntry& e : c.entries) {
      failed |= e.kind == JUnitEntry::Kind::Failure;
      errored |= e.kind == JUnitEntry::Kind::Error;
      skip |= e.kind == JUnitEntry::Kind::Skipped;
    }
    failures += failed;
    errors += errored;
    skipped += skip;
    if (c.elapsed > TimeSpan(0)) time += c.elapsed;
  }
  // Sums one suite's totals into the root's totals.
  void add(const Counts& o) {
    tests += o.tests;
    failures += o.failures;
    errors += o.errors;
    skipped += o.skipped;
    time += o.time;
  }
  // The schema has no skipped count on the document's root.
  void write(pugi::xml_node e, bool with_skipped) const {
    append_xml_attribute(e, "tests", std::to_string(tests));
    append_xml_attribute(e, "failures", std::to_string(failures));
    append_xml_attribute(e, "errors", std::to_string(errors));
    if (with_skipped) append_xml_attribute(e, "skipped", std::to_string(skipped));
    append_xml_attribute(e, "time", junit_seconds(time));
  }
};

void text_element(pugi::xml_node parent, const char* tag, const std::string& text) {
  set_xml_text(append_xml_element(parent, tag), text);
}

}  // namespace

void JUnitCase::add_failure(std::string message, std::string output) {
  entries.push_back({JUnitEntry::Kind::Failure, std::move(message), std::move(output)});
}
void JUnitCase::add_error(std::string message, std::string output) {
  entries.push_back({JUnitEntry::Kind::Error, std::move(message), std::move(output)});
}
void JUnitCase::add_skipped(std::string message, std::string output) {
  entries.push_back({JUnitEntry::Kind::Skipped, std::move(message), std::move(output)});
}

std::string junit_seconds(TimeSpan t) {
  // A negative span is written as 0. The count is split as microseconds, so 12000250 gives
  // "12.000250".
  const std::int64_t us = t > TimeSpan(0) ? t.count() : 0;
  char buf[48];
  // 48 bytes hold any 64-bit seconds part plus the dot and six digits.
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return buf;
}

std::string junit_xml(const std::vector<JUnitSuite>& suites) {
  pugi::xml_document doc;
  pugi::xml_node root = append_xml_element(doc, "testsuites");
  Counts all;
  for (const JUnitSuite& s : suites) {
    pugi::xml_node se = append_xml_element(root, "testsuite");
    append_xml_attribute(se, "name", s.name);
    Counts counts;
    // The suite's counts are needed for its attributes, so the cases are walked once for counting
    // and once more for writing.
    for (const JUnitCase& c : s.cases) counts.add(c);
    counts.write(se, true);
    all.add(counts);
    for (const JUnitCase& c : s.cases) {
      pugi::xml_node ce = append_xml_element(se, "testcase");
      append_xml_attribute(ce, "name", c.name);
      if (c.classname) append_xml_attribute(ce, "classname", *c.classname);
      append_xml_attribute(ce, "time", junit_seconds(c.elapsed));
      for (const JUnitEntry& e : c.entries) {
        pugi::xml_node ee = append_xml_element(ce, entry_tag(e.kind));
        append_xml_attribute(ee, "type", entry_tag(e.kind));
        append_xml_attribute(ee, "message", e.message);
        set_xml_text(ee, e.output);
      }
      text_element(ce, "system-out", c.stdout_text);
      text_element(ce, "system-err", c.stderr_text);
    }
  }
  // The root's totals are known only after the loop. The schema allows no skipped count on the
  // root, so none is written there.
  all.write(root, false);
  return print_xml(doc);
}

}  // namespace relvo

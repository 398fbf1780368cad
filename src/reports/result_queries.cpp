/*
 * Answers result queries by reading the element tree. It climbs parent links to reach the
 * enclosing test script or suite, looks up a testcase's or subtest's stored result within that
 * script, gathers the results of every script keyed by task id, and searches a file block by block
 * for a text. A test lookup turns both a missing script and a missing test into the test's own
 * not-found error naming the id.
 */
#include "reports/result_queries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/unique_fd.hpp"
#include "exceptions/fault_catalog.hpp"
#include "reports/tree_reading.hpp"

namespace relvo::reports {

namespace {

// The id a testcase or subtest was created with (its init info's idtypevalue).
Value test_id(const DocNode& test) {
  return element_of(*element_of(test, "initinfo"), "id")->read("idtypevalue");
}

// The stored result of the test that `find` gives in the test script
// enclosing `ctx`; NotFound(id) without such a script or test.
template <class NotFound, class Find>
Value result_in_script(const DocNodePtr& ctx, const Value& id, Find find) {
  TestScriptPtr script;
  try {
    script = find_parent_testscript(ctx);
  } catch (const TestscriptNotFound&) {
    throw NotFound(id);
  }
  DocNodePtr test = find(*script);
  // A script without the test gives the same error as having no script at all.
  if (!test) throw NotFound(id);
  return result_value(*test);
}

}  // namespace

TestScriptPtr find_parent_testscript(const DocNodePtr& ctx) {
  // The context itself is checked first, and the first TestScript found going up wins. A null
  // context goes straight to the throw.
  for (DocNodePtr e = ctx; e; e = e->get_parent())
    if (auto script = std::dynamic_pointer_cast<TestScript>(e)) return script;
  throw TestscriptNotFound();
}

TestSuitePtr find_enclosing_testsuite(const DocNodePtr& ctx) {
  // Unlike the script search, reaching the top of the tree gives null instead of an exception.
  for (DocNodePtr e = ctx; e; e = e->get_parent())
    if (auto suite = std::dynamic_pointer_cast<TestSuite>(e)) return suite;
  return nullptr;
}

Value testcase_result(const DocNodePtr& ctx, const Value& tcid) {
  return result_in_script<TestcaseNotFound>(ctx, tcid,
                                            [&](const TestScript& s) { return s.get_testcase(tcid); });
}

Value subtest_result(const DocNodePtr& ctx, const Value& subtcid) {
  return result_in_script<SubTestNotFound>(ctx, subtcid,
                                           [&](const TestScript& s) { return s.get_subtest(subtcid); });
}

Value results_by_task(const TestSuite& suite, Logger& log) {
  Mapping answer;
  auto batchrun = element_of<BatchRun>(suite, "batchrun");
  for (const Value& item : batchrun->testscripts()) {
    auto script = item_as<TestScript>(item, "batchrun.testscripts");
    const std::string taskid = str(element_of(*script, "initinfo")->read("taskid"));
    Mapping results;
    for (const Value& tc_item : script->testcases()) {
      auto testcase = item_as(tc_item, "testcases");
      const std::string tcid = str(test_id(*testcase));
      // Subtest keys join the testcase id and the subtest id with a dot, for example "tc1.sub1".
      // They are set before the testcase's own key.
      for (const Value& sub_item : testcase->list_field("subtests")) {
        auto subtest = item_as(sub_item, "subtests");
        results.set(tcid + "." + str(test_id(*subtest)), result_value(*subtest));
      }
      results.set(tcid, result_value(*testcase));
    }
    // The check runs before the set below, so it sees only entries made by earlier scripts.
    if (answer.contains(taskid))
      log.warning(
          "get_results: test scripts share the task id {}; the results of the later one replace "
          "those of the earlier one",
          quote(taskid));
    answer.set(taskid, std::move(results));
  }
  return answer;
}

bool file_contains(const std::string& path, const Value& msg, std::size_t block) {
  const std::string& needle = msg.as_text();
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // The file is opened before this check, so an unopenable file raises even for an empty text.
  if (needle.empty()) return true;
  // Each block is searched together with the needle's length less one of the
  // bytes before it, so a needle that straddles two blocks is found too.
  const std::size_t overlap = needle.size() - 1;
  // The extra room lets a whole text fit even when `block` is shorter than the text. For a 5-byte
  // text and a 1 MiB block, the buffer is 1 MiB + 4.
  std::string buf(overlap + std::max(block, needle.size()), '\0');
  std::size_t have = 0;
  for (;;) {
    // Each read fills the space after the tail kept from the previous pass. A short read is
    // searched as it is before the next read.
    const ssize_t n = ::read(file.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) return false;
    have += static_cast<std::size_t>(n);
    if (::memmem(buf.data(), have, needle.data(), needle.size())) return true;
    // Keeps the last overlap bytes for the next pass. For "abc" (overlap 2), reading "xxab" keeps
    // "ab", so a following "c" completes the match. With no more than overlap bytes held,
    // everything stays and the next read appends.
    if (have > overlap) {
      std::memmove(buf.data(), buf.data() + have - overlap, overlap);
      have = overlap;
    }
  }
}

}  // namespace relvo::reports

// A conductor in process with one launcher client ("1", holding the test
// suite and its batch run) and one test-script client ("2", under it), for
// the tests of results, summaries and setters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conductor/conductor.hpp"
#include "conductor_support.hpp"
#include "exceptions/fault_catalog.hpp"
#include "results/summary.hpp"
#include "testscript/stanza.hpp"
#include "testscript/testscript.hpp"
#include "testsuite/testsuite.hpp"
#include "toplevel/relvo_apex.hpp"

namespace relvo::testing {

class ResultRequests : public RequestsTest {
 protected:
  std::string log_path() const { return logsdir_ + "/script.log"; }

  void open_script() { open_job_script(log_path(), {{"taskid", "task1"}}); }
  void open_testcase(const char* pid = "2", const char* tcid = "tc1") {
    req("start_testcase", who(pid, {{"tcid", tcid}, {"logfilepath", log_path()}}));
  }
  void open_subtest(const char* pid = "2", const char* id = "st1") {
    req("start_subtest", who(pid, {{"subtcid", id}, {"logfilepath", log_path()}}));
  }
  void open_section(const char* pid = "2", const char* id = "sec1") {
    req("start_stanza", who(pid, {{"sectionid", id}, {"logfilepath", log_path()}}));
  }
  void open_step(const char* pid = "2") {
    req("start_stride", who(pid, {{"id", "s1"},
                                  {"index", "0"},
                                  {"logfilepath", log_path()},
                                  {"name", "s1"},
                                  {"continue_", false}}));
  }
  // Opens a context that has no start request of its own here: linked to
  // the client's current context and pushed on its stack.
  template <class T>
  std::shared_ptr<T> push(const char* pid, std::shared_ptr<T> ctx) {
    if (DocNodePtr parent = cur(pid)) ctx->set_parent(parent);
    c_->_push_context(ctx, kHost, pid);
    return ctx;
  }

  std::shared_ptr<Stanza> section_of(const char* pid) { return std::dynamic_pointer_cast<Stanza>(cur(pid)); }
  std::shared_ptr<TestScript> script() const {
    return suite()->batchrun()->testscripts().front().template element_as<TestScript>();
  }
  // The `word` counters of the test script and of the suite.
  std::pair<std::int64_t, std::int64_t> counts(const char* word) const {
    return {script()->summary()->get_count(word), suite()->summary()->get_count(word)};
  }
};

}  // namespace relvo::testing

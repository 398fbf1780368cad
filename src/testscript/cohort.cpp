/*
 * Builds the record elements of a test group and its id, with every field preset in writing order.
 * The times are stamped at construction, runtime and result start as empty text, and the id, init
 * info, run info and summary are fresh elements. The remaining fields start as none, apart from an
 * empty subtest list.
 */
#include "testscript/cohort.hpp"

#include "core/pkgutils.hpp"
#include "initinfo/initinfo.hpp"
#include "results/summary.hpp"
#include "runinfo/runinfo.hpp"

namespace relvo {

CohortId::CohortId() {
  set_tag("id");
  set_field("name", "");
  set_field("tcr", Value());
  set_field("vrek", Value());
  set_field("testplan", Value());
  set_field("md5", Value());
}

Cohort::Cohort() {
  set_tag("multitest");
  set_field("starttime", get_time());
  set_field("stoptime", get_time());
  set_field("runtime", "");
  set_field("cohortid", make_element<CohortId>());
  set_field("initinfo", make_element<InitInfo>());
  set_field("runinfo", make_element<RunInfo>());
  set_field("setup", Value());
  set_field("test", Value());
  // sections starts as none here, not as an empty list like subtests.
  set_field("sections", Value());
  set_field("subtests", List{});
  set_field("cleanup", Value());
  set_field("result", "");
  set_field("summary", make_element<Summary>());
  set_field("lxhandlers", Value());
  set_field("pause", Value());
}

}  // namespace relvo

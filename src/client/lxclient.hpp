// The client library of reporting processes: one LXClient per process talks
// to one report server over XML-RPC (HTTP, keep-alive).
//
//   LXClient client = LXClient::create_from_cli(argc, argv);  // --port, --servername
//   client.connect();                    // registers under the parent process
//   client.start_testcase({{"tcid", "tc1"}, {"logfilepath", "/tmp/tc1.log"}});
//
// A request method takes the request's named values as one mapping; the
// client appends its own `clienthost` (the machine's host name) and `pid`
// (decimal text) and sends the mapping as the request's one parameter. Member
// order is kept on the wire both ways. An answer comes back as a Value; a
// fault from the server is thrown as LXFault with its code and text; a
// transport failure (no server, connection lost) as another std::exception.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace relvo {

// A fault answered by the server, with its code and text as they came.
class LXFault : public std::runtime_error {
 public:
  LXFault(std::string request, int code, std::string text);
  const std::string request;
  const int faultCode;
  const std::string faultString;
};

// A program's command line that it cannot run with: no server port, a port
// that is no port, an option without its value.
class LXClientUsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The requests that take one mapping of named values, each becoming one
// method of LXClient.
// clang-format off
#define RELVO_LXCLIENT_MAPPING_REQUESTS(X)                                                                \
  X(set_mode)                                                                                             \
  X(stop_open_contexts)                                                                                   \
  X(get_stack_size)                                                                                       \
  X(start_testsuite) X(stop_testsuite) X(start_batchrun) X(stop_batchrun)                                 \
  X(start_testscript) X(stop_testscript) X(start_testcase) X(stop_testcase)                               \
  X(start_stride) X(stop_stride) X(start_subtest) X(stop_subtest) X(start_stanza) X(stop_stanza)          \
  X(start_commonsetup) X(stop_commonsetup) X(start_commonverify) X(stop_commonverify)                     \
  X(start_commoncleanup) X(stop_commoncleanup) X(start_commonmodify) X(stop_commonmodify)                 \
  X(start_clause) X(stop_clause)                                                                          \
  X(start_setuphandler) X(stop_setuphandler) X(start_prerunhandler) X(stop_prerunhandler)                 \
  X(start_postrunhandler) X(stop_postrunhandler) X(start_reporthandler) X(stop_reporthandler)             \
  X(start_pretesthandler) X(stop_pretesthandler) X(start_posttesthandler) X(stop_posttesthandler)         \
  X(start_pretestcasehandler) X(stop_pretestcasehandler)                                                  \
  X(start_posttestcasehandler) X(stop_posttestcasehandler)                                                \
  X(start_trialhandler) X(stop_trialhandler) X(start_lxhandler) X(stop_lxhandler)                         \
  X(start_clean) X(stop_clean) X(add_testscript_lxhandler)                                                \
  X(set_result) X(get_summary) X(get_summary_detail) X(get_summary_test) X(get_rerun_info)                \
  X(set_attribute) X(set_runinfo) X(set_initinfo) X(set_ancestor_initinfo) X(set_zel)                     \
  X(add_zel_packages) X(set_summary) X(add_checkpoint) X(add_customtag) X(abort) X(abort_testsuite)       \
  X(pause) X(unpause) X(set_sectiontype) X(print_client_tree)                                             \
  X(generate_diagnostics_report) X(generate_script_report) X(generate_html_logs)                         \
  X(generate_xml_reports) X(generate_xunit)                                                               \
  X(enable_rerun) X(disable_rerun) X(enable_uniquetid) X(disable_uniquetid) X(enable_sort)                \
  X(disable_sort) X(enable_outofrange) X(disable_outofrange) X(enable_uniquesuites)                       \
  X(disable_uniquesuites) X(enable_alignment) X(disable_alignment) X(enable_traceback)                    \
  X(disable_traceback) X(disable_count_common_result_summary) X(set_max)                                  \
  X(log_file_contains) X(get_tc_result) X(get_subtc_result) X(get_testsuite_info) X(get_results)          \
  X(set_vrekextra) X(set_vrek) X(generate_vrek_report)
// clang-format on

class LXClient {
 public:
  // A client of the server at `servername` (a host name or address) and
  // `port`. Nothing is sent before the first request.
  LXClient(std::int32_t port, std::string servername);
  ~LXClient();
  LXClient(LXClient&&) noexcept;
  LXClient& operator=(LXClient&&) noexcept;

  // A client for the server that a program's command line names with
  // `--port N` and `--servername HOST` (also `--port=N`); every other
  // argument is left alone. The server name defaults to "127.0.0.1".
  // Throws LXClientUsageError without a port between 1 and 65535.
  static LXClient create_from_cli(int argc, const char* const* argv);

  // Registers this process with the server, under the process that started
  // it (same host, the parent process id); the server's first client becomes
  // the root of its client tree whatever its parent.
  void connect();

  // Sends `request` with one mapping: the named values, then `clienthost`
  // and `pid`. Returns the answer.
  Value request(std::string_view request, Mapping named = {});
  // Sends `request` with these parameters as they are.
  Value call(std::string_view request, const List& params);

#define RELVO_LXCLIENT_METHOD(name) \
  Value name(Mapping named = {}) { return request(#name, std::move(named)); }
  RELVO_LXCLIENT_MAPPING_REQUESTS(RELVO_LXCLIENT_METHOD)
#undef RELVO_LXCLIENT_METHOD

  // The requests that take plain values.
  Value register_client(const std::string& parenthost, const std::string& parentpid);
  Value stop_client();  // this client and its descendants
  Value test_connection();
  Value generate_resultsdetails();
  Value generate_resultssummary();
  Value generate_vrek_results();

  const std::string& clienthost() const { return _clienthost; }
  const std::string& pid() const { return _pid; }
  const std::string& url() const { return _url; }

  // The server this client was built for; demo programs hand both to the
  // programs they start.
  std::int32_t _serverport;
  std::string _servername;

 private:
  struct Transport;
  std::string _clienthost;
  std::string _pid;
  std::string _url;
  std::unique_ptr<Transport> _transport;  // made on the first request
};

}  // namespace relvo

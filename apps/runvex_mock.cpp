// Launcher simulator: starts a report server of its own, plays one whole
// launcher run against it over XML-RPC (test suite, clean, batch run with the
// demo client chain and a test script of its own, summaries, the XML
// reports) and stops the server.
//
//   runvex_mock [--logsdir DIR]     (DIR: "/tmp/new_relvo/" by default)
//
// The reports and the report log "logfile.log" are written into DIR. Standard
// output: the suite's summary and its type once the batch run is stopped,
// then the summary asked for once the suite is closed (None). A failing step
// ends the program with status 1; no later step runs. A command line that it
// cannot run with (--logsdir without a value, or with "") ends it with status 2.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "client/demo.hpp"
#include "command_line.hpp"
#include "conductor/conductor.hpp"
#include "core/logging.hpp"

using namespace relvo;

namespace {

const char* const kLog = demo::kLogfilePath;

Value result(const char* value) { return Mapping{{"mode", "override"}, {"value", value}}; }

Value packages(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  List list;
  for (const auto& [name, version] : pairs) list.push_back(List{Value(name), Value(version)});
  return list;
}

}  // namespace

constexpr const char* kUsage = "Usage: runvex_mock [--logsdir DIR]";

int main(int argc, char** argv) {
  std::string logsdir = "/tmp/new_relvo/";
  CLI::App app{"Plays a whole launcher run against a report server of its own", "runvex_mock"};
  app.allow_extras();
  app.add_option("--logsdir", logsdir, "logs directory of the server (default /tmp/new_relvo/)")
      ->type_name("DIR")
      ->check(kNotEmpty);
  if (std::optional<int> status = parse_command_line(app, argc, argv, kUsage)) return *status;
  // The report log is shared with the server: a write of ours beyond the
  // file-size limit fails and is counted instead of ending the run.
  signal(SIGXFSZ, SIG_IGN);

  return demo::run_steps("runvex_mock", kUsage, [&] {
    setup_logger();
    Conductor server(logsdir, "logfile.log");
    Conductor::ServerTriple triple = server.start_server();
    LXClient client(triple.port, triple.host);
    client.connect();

    client.start_testsuite(
        {{"name", "job1"}, {"submitter", "jdoe"}, {"user", "jdoe"}, {"archivefile", "somedir/somefile.log"}});
    client.add_zel_packages({{"packages", packages({{"oxbench", "1.1"}, {"harnex", "1.2"}})}});
    client.set_vrek({{"dnsname", "vrekdb.example.com"},
                     {"post", Mapping{{"status", "aStatus"}, {"cmd", "aCmd"}}},
                     {"bgPost", false},
                     {"attributes", List{Mapping{{"name", "input_a"}, {"value", "value_a"}},
                                         Mapping{{"name", "input_b"}, {"value", "value_b"}},
                                         Mapping{{"name", "input_c"}, {"value", "value_c"}}}}});
    client.start_clean();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    client.set_initinfo({{"script", "aScript"}, {"pargs", "pargs"}});
    client.set_runinfo({{"comment", "aComment"}});
    client.stop_clean();
    client.set_initinfo({{"host", "aHost"},
                         {"params", Mapping{{"cli", "aCli"},
                                            {"errors", "10"},
                                            {"reason", "aReason"},
                                            {"type", "aReportType"},
                                            {"qmon", Mapping{{"alignment", true}, {"traceback", false}}}}}});
    client.set_zel(
        {{"path", "/aPath/"}, {"version", "5.3.0"}, {"packages", packages({{"aPackage", "1.0"}})}});
    client.start_batchrun();

    // The demo client chain adds its test script to the batch run first.
    demo::wait_programs({demo::start_program(demo::child_command_line(client, "mockroot", {}))});

    client.start_testscript({{"logfilepath", kLog}});
    client.set_initinfo({{"script", Mapping{{"version", "1.1"}}}});
    client.start_commonsetup({{"logfilepath", kLog}});
    client.start_clause({{"name", "comsubsec1"}});
    client.stop_clause();
    client.stop_commonsetup();
    client.start_testcase(
        {{"tcid", "some_tc_id1"}, {"logfilepath", kLog}, {"comment", "starting our beautiful testcase2"}});
    client.set_initinfo({{"name", "initinfo_name"},
                         {"description", "initinfo_description"},
                         {"fwversion", "initinfo_fwversion"},
                         {"hwversion", "initinfo_hwversion"},
                         {"swversion", "initinfo_swversion"},
                         {"tstversion", "initinfo_tstversion"},
                         {"interface", "initinfo_interface"},
                         {"platform", "platform"},
                         {"pargs", "initinfo_pargs"},
                         {"tgx", "initinfo_tgx"},
                         {"logfile", Mapping{{"begin", "55"}, {"size", "10"}}},
                         {"xref", Mapping{{"file", "/init/info/file"}, {"lone", "30"}}},
                         {"id", Mapping{{"variance", "id_variance"}, {"testplan", "id_testplan"}}}});
    client.set_result({{"result", result("passed")}});
    client.add_customtag({{"name", "aCustomTagName"}, {"value", "aSuperValue"}});
    client.start_pretestcasehandler({{"name", "apretestcasehandler"}});
    client.stop_pretestcasehandler();
    client.start_stanza({{"sectionid", "aTestcaseSection"},
                         {"logfilepath", kLog},
                         {"xref", Mapping{{"file", "/init/info/file"}, {"line", 30}}}});
    client.add_checkpoint({{"name", "aTestcaseaCheckpoint"}, {"result", "Pass"}});
    client.add_checkpoint({{"name", "aTestcaseCheckpoint2"}, {"result", "Pass"}});
    client.get_tc_result({{"tcid", "some_tc_id1"}});
    client.stop_stanza();
    client.stop_testcase();
    client.stop_testscript();
    client.stop_batchrun();

    Value summary = client.get_summary_detail();
    std::cout << str(summary) << "\n" << type_name(summary) << std::endl;
    client.set_summary({{"passed", 1}, {"failed", 4}, {"skipped", 1}});
    client.stop_testsuite();
    std::cout << str(client.get_summary_detail()) << std::endl;
    client.generate_xml_reports();

    server.terminate_server();
  });
}

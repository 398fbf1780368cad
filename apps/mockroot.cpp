// Demo client: adds a test script to the batch run its parent program left
// open, with one testcase of its own and one that mockbranch reports.
//
//   mockroot --port N --servername HOST
#include "client/demo.hpp"

using namespace relvo;

int main(int argc, char** argv) {
  return demo::run_steps("mockroot", "Usage: mockroot --port N [--servername HOST]", [&] {
    demo::answer_help(argc, argv, "Demo client adding a test script to the batch run");
    LXClient client = demo::connected_client(argc, argv);
    client.start_testscript({{"logfilepath", demo::kLogfilePath}});
    client.start_testcase({{"tcid", "some_tc_id2"},
                           {"logfilepath", demo::kLogfilePath},
                           {"comment", "starting our beautiful testcase2"}});
    client.set_result({{"result", Mapping{{"mode", "override"}, {"value", "skipped"}}}});
    client.stop_testcase();
    demo::wait_programs(
        {demo::start_program(demo::child_command_line(client, "mockbranch", {"--tcid", "testcase2"}))});
    client.stop_testscript();
  });
}

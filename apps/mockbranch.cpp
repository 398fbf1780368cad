// Demo client: opens a testcase, named by its own option, in the test script
// its parent program left open, and has mockleaf report a subtest in it.
//
//   mockbranch -t|--tcid ID --port N --servername HOST
#include "client/demo.hpp"

using namespace relvo;

int main(int argc, char** argv) {
  return demo::run_steps("mockbranch", "Usage: mockbranch [-t|--tcid ID] --port N [--servername HOST]", [&] {
    std::string id = demo::own_id(argc, argv, "Demo client reporting a testcase",
                                  {"-t", "--tcid", "tcid to be used by the testcase"});
    LXClient client = demo::connected_client(argc, argv);
    client.start_testcase(
        {{"tcid", id}, {"logfilepath", demo::kLogfilePath}, {"comment", "starting our beautiful testcase2"}});
    demo::wait_programs(
        {demo::start_program(demo::child_command_line(client, "mockleaf", {"--subtcid", "subtest2"}))});
    client.set_result({{"result", Mapping{{"mode", "override"}, {"value", "failed"}}}});
    client.add_customtag({{"name", "aCustomTagName"}, {"value", "aSuperValue"}});
    client.stop_testcase();
  });
}

// Demo client: opens a subtest, named by its own option, in the testcase its
// parent program left open, and reports two sections in it from two
// mockpart programs that run at the same time.
//
//   mockleaf -t|--subtcid ID --port N --servername HOST
#include "client/demo.hpp"

using namespace relvo;

int main(int argc, char** argv) {
  return demo::run_steps("mockleaf", "Usage: mockleaf [-t|--subtcid ID] --port N [--servername HOST]", [&] {
    std::string id = demo::own_id(argc, argv, "Demo client reporting a subtest",
                                  {"-t", "--subtcid", "subtcid to be used by the subtest"});
    LXClient client = demo::connected_client(argc, argv);
    client.start_subtest({{"subtcid", id},
                          {"logfilepath", demo::kLogfilePath},
                          {"variance", "MyVariance"},
                          {"id", Mapping{{"name", "aName"}, {"md5", "123123"}}},
                          {"name", "aName"}});
    client.set_result({{"result", Mapping{{"mode", "override"}, {"value", "passed"}}}});
    std::vector<pid_t> parts;
    for (const char* section : {"section1", "section2"}) {
      parts.push_back(
          demo::start_program(demo::child_command_line(client, "mockpart", {"--sectionid", section})));
    }
    demo::wait_programs(parts);
    client.stop_subtest();
  });
}

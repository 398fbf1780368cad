// Demo client: opens a section, named by its own option, in the context its
// parent program left open (a subtest), and closes it again.
//
//   mockpart -sid|--sectionid ID --port N --servername HOST
#include "client/demo.hpp"

using namespace relvo;

int main(int argc, char** argv) {
  return demo::run_steps("mockpart", "Usage: mockpart [-sid|--sectionid ID] --port N [--servername HOST]", [&] {
    std::string id = demo::own_id(argc, argv, "Demo client reporting one section",
                                  {"-sid", "--sectionid", "sectionid to be used by the section"});
    LXClient client = demo::connected_client(argc, argv);
    client.start_stanza({{"sectionid", id},
                         {"logfilepath", demo::kLogfilePath},
                         {"xref", Mapping{{"file", "/init/info/file"}, {"line", 30}}}});
    client.stop_stanza();
  });
}

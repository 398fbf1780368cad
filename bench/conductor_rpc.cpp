// Load driver for the report server: calls test_connection over one
// keep-alive connection from the C++ xmlrpc-c client for a few seconds and
// prints one line with calls per second and the server's CPU time per call
// (from /proc/<pid>/stat of the server child).
//
//   bench_conductor_rpc [seconds]   (default 5)
#include <stdlib.h>
#include <unistd.h>
#include <xmlrpc-c/client.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "conductor/conductor.hpp"
#include "process_stats.hpp"
#include "usage.hpp"

using bench::process_cpu_seconds;

constexpr const char* kUsage =
    "Usage: bench_conductor_rpc [SECONDS]\n"
    "Calls test_connection on a forked report server over one keep-alive connection from the C++\n"
    "xmlrpc-c client for SECONDS (default 5), and prints the calls per second and the server's CPU\n"
    "time per call.\n";

int main(int argc, char** argv) {
  if (bench::asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  char tmpl[] = "/tmp/relvo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;

  relvo::Conductor conductor(root + "/logs", "relvo.log");
  relvo::Conductor::ServerTriple server = conductor.start_server();  // fork before the client's threads
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/RPC2";

  xmlrpc_c::clientXmlTransport_curl transport;
  xmlrpc_c::client_xml client(&transport);
  xmlrpc_c::carriageParm_curl0 carriage(url);
  auto call = [&] {
    xmlrpc_c::rpcPtr rpc("test_connection", xmlrpc_c::paramList());
    rpc->call(&client, &carriage);
    if (!rpc->isSuccessful() || !xmlrpc_c::value_boolean(rpc->getResult()).cvalue()) {
      std::fprintf(stderr, "test_connection failed\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < 200; ++i) call();  // warm up: connection open, pages touched

  double cpu_before = process_cpu_seconds(server.pid);
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  long calls = 0;
  std::chrono::steady_clock::time_point now;
  do {
    for (int i = 0; i < 100; ++i) call();
    calls += 100;
    now = std::chrono::steady_clock::now();
  } while (now < until);
  double wall = std::chrono::duration<double>(now - start).count();
  double cpu = process_cpu_seconds(server.pid) - cpu_before;

  std::printf("test_connection, one keep-alive connection: %ld calls in %.2f s = %.0f calls/s, "
              "server CPU %.1f us/call\n",
              calls, wall, calls / wall, cpu / calls * 1e6);
  conductor.terminate_server();
  std::filesystem::remove_all(root);
  return 0;
}

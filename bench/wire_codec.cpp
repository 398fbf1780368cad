// Decoding XML-RPC calls: our codec against the xmlrpc-c parser with its
// conversion to Values (what the server used before), on the same bodies.
//
//   bench_wire_codec [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/xml.hpp>

#include <cstdio>
#include <string>

#include "usage.hpp"
#include "core/xmlrpc_value.hpp"
#include "wire/xmlrpc_codec.hpp"

namespace {

// Builds a set_mode call whose one parameter is a struct of `members` members, the N-th named
// "keyN" with the string "value N"; for example, 2 members give key0/"value 0" and key1/"value 1".
// The body grows linearly with `members`.
std::string struct_call(std::size_t members) {
  std::string body = "<?xml version=\"1.0\"?>\n<methodCall>\n<methodName>set_mode</methodName>\n<params>\n<param>\n"
                     "<value><struct>\n";
  for (std::size_t i = 0; i < members; ++i)
    body += "<member>\n<name>key" + std::to_string(i) + "</name>\n<value><string>value " + std::to_string(i) +
            "</string></value>\n</member>\n";
  body += "</struct></value>\n</param>\n</params>\n</methodCall>\n";
  return body;
}

// What Python's client sends for start_testcase.
const std::string kTestcaseCall =
    "<?xml version='1.0'?>\n<methodCall>\n<methodName>start_testcase</methodName>\n<params>\n<param>\n"
    "<value><struct>\n<member>\n<name>tcid</name>\n<value><string>tc1</string></value>\n</member>\n<member>\n"
    "<name>logfilepath</name>\n<value><string>/tmp/logs/script.log</string></value>\n</member>\n<member>\n"
    "<name>clienthost</name>\n<value><string>testhost</string></value>\n</member>\n<member>\n<name>pid</name>\n"
    "<value><string>1001</string></value>\n</member>\n</struct></value>\n</param>\n</params>\n</methodCall>\n";

// Each iteration parses the whole body into a MethodCall, and DoNotOptimize keeps that work from
// being dropped. Bytes processed are iterations times body size, so both decoders report
// throughput over the same input.
void DecodeOurs(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    relvo::wire::MethodCall call = relvo::wire::parse_call(body);
    benchmark::DoNotOptimize(call);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void DecodeXmlrpcC(benchmark::State& state, const std::string& body) {
  // Sets xmlrpc-c's global XML size limit to 64 MiB (64 << 20 bytes). It is set before the loop,
  // so it adds nothing to the timed region.
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 64u << 20);
  for (auto _ : state) {
    std::string name;
    xmlrpc_c::paramList params;
    // The timed work is the xmlrpc-c parse plus converting every parameter into a relvo Value, so
    // the figure covers the whole way to Values, as the codec's does.
    xmlrpc_c::xml::parseCall(body, &name, &params);
    relvo::List values;
    for (unsigned i = 0; i < params.size(); ++i) values.push_back(relvo::from_xmlrpc(params[i]));
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// This is a function-local static, so the large body is built once, on first use, and shared by
// both 160k benchmarks. That first call comes before the state loop, so building it is never
// timed.
const std::string& large_struct() {
  static const std::string body = struct_call(160000);
  return body;
}

void BM_Struct160k_Ours(benchmark::State& s) { DecodeOurs(s, large_struct()); }
void BM_Struct160k_XmlrpcC(benchmark::State& s) { DecodeXmlrpcC(s, large_struct()); }
void BM_TestcaseCall_Ours(benchmark::State& s) { DecodeOurs(s, kTestcaseCall); }
void BM_TestcaseCall_XmlrpcC(benchmark::State& s) { DecodeXmlrpcC(s, kTestcaseCall); }

// The four-member response Value is built outside the loop, so only writing the response is timed.
void BM_Response_Ours(benchmark::State& state) {
  relvo::Value v(relvo::Mapping{{"passed", 10}, {"failed", 2}, {"name", "suite"}, {"rate", 83.5}});
  for (auto _ : state) benchmark::DoNotOptimize(relvo::wire::write_response(v));
}

void BM_Response_XmlrpcC(benchmark::State& state) {
  relvo::Value v(relvo::Mapping{{"passed", 10}, {"failed", 2}, {"name", "suite"}, {"rate", 83.5}});
  for (auto _ : state) {
    std::string out;
    // Here the timed work also includes converting the relvo Value to an xmlrpc-c value.
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(relvo::to_xmlrpc(v)), &out);
    benchmark::DoNotOptimize(out);
  }
}

// Several rounds, so the first one's fresh pages do not decide the figure.
BENCHMARK(BM_Struct160k_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Only BM_Struct160k_Ours is given MinTime(2.0); this and the remaining benchmarks use the
// library's default minimum time.
BENCHMARK(BM_Struct160k_XmlrpcC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestcaseCall_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TestcaseCall_XmlrpcC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Response_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Response_XmlrpcC)->Unit(benchmark::kMicrosecond);

}  // namespace

// The usage text is printed, followed by Google Benchmark's flags, when --help or -h appears
// anywhere on the command line.
int main(int argc, char** argv) {
  return bench::benchmark_main(argc, argv,
                               "Usage: bench_wire_codec [benchmark options]\n"
                               "Times decoding XML-RPC calls: our codec against the xmlrpc-c parser with its conversion to\n"
                               "Values, on the same bodies.\n\n");
}

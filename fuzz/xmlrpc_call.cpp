// libFuzzer target over the request path: each input is a call body.
//
// It is read by the codec; when it is a proper call, its values must be
// written back and read again equal (a call carrying NaN, which equals
// nothing, or a control character XML does not allow aside). Then it goes through the endpoint's dispatch to a real Conductor
// (logs in a temporary directory), whose answer must be a well-formed
// methodResponse. The Conductor keeps its state from input to input, so
// sequences of requests are explored too; it is built afresh now and then so
// that memory stays bounded.
#include <stdlib.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "conductor/conductor.hpp"
#include "conductor/xmlrpc_dispatch.hpp"
#include "core/logging.hpp"
#include "wire/xmlrpc_codec.hpp"

namespace {

using namespace relvo;

constexpr int kInputsPerConductor = 2000;

// Formats every record, as a real log would, and keeps none.
class DiscardingLogHandler : public LogHandler {
 protected:
  void emit(const LogRecord& r) override { (void)format(r); }
};

class Harness {
 public:
  Harness() {
    char tmpl[] = "/tmp/relvo-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
  }
  ~Harness() {
    conductor_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  Conductor& conductor() {
    if (!conductor_ || ++inputs_ % kInputsPerConductor == 0) {
      conductor_.reset();
      conductor_ = std::make_unique<Conductor>(root_ + "/logs", "relvo.log");
      // The report log goes nowhere: a long run must not fill the disk.
      Logger& report = Logger::get("oxbench.relvo");
      report.clear_handlers();
      report.add_handler(std::make_shared<DiscardingLogHandler>());
    }
    return *conductor_;
  }

 private:
  std::string root_;
  std::unique_ptr<Conductor> conductor_;
  long inputs_ = 0;
};

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  return false;
}

// Whether the value cannot be written back exactly: NaN equals nothing, and a
// control character that XML does not allow is written as the text "#xHH".
bool not_exact(const Value& v) {
  if (v.is_real()) return std::isnan(v.as_real());
  if (v.is_text()) return has_control(v.as_text());
  if (v.is_list())
    for (const Value& item : v.as_list())
      if (not_exact(item)) return true;
  if (v.is_mapping())
    for (const MappingEntry& e : v.as_mapping())
      if (has_control(e.key) || not_exact(e.value)) return true;
  return false;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.substr(0, 2000).c_str());
  std::abort();
}

void check_round_trip(std::string_view body) {
  wire::MethodCall call;
  try {
    call = wire::parse_call(body);
  } catch (const wire::CallParseError&) {
    return;
  }
  const std::string again = wire::write_call(call.method, call.params);
  wire::MethodCall back;
  try {
    back = wire::parse_call(again);
  } catch (const wire::CallParseError& e) {
    fail("a written call is refused", std::string(e.what()) + "\n" + again);
  }
  if (back.method != call.method) fail("the method name changed", again);
  if (back.params.size() != call.params.size()) fail("the parameter count changed", again);
  for (std::size_t i = 0; i < call.params.size(); ++i)
    if (!not_exact(call.params[i]) && !(back.params[i] == call.params[i]))
      fail("a value changed", repr(call.params[i]) + "\n" + repr(back.params[i]));
}

void check_answer(const std::string& answer) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(answer.data(), answer.size());
  if (!r) fail("the answer is not well-formed", answer);
  pugi::xml_node response = doc.child("methodResponse");
  if (!response || (!response.child("params") && !response.child("fault"))) fail("no methodResponse", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_round_trip(body);
  check_answer(answer_call(harness.conductor(), body));
  return 0;
}

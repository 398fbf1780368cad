// The endpoint's dispatch in process: introspection from the request table,
// the faults of the XML-RPC layer, and failures answered per call.
#include <gtest/gtest.h>
#include <xmlrpc-c/xml.hpp>

#include <new>

#include "conductor/conductor.hpp"
#include "conductor/xmlrpc_dispatch.hpp"
#include "conductor_support.hpp"
#include "core/xmlrpc_value.hpp"

namespace relvo {
namespace {

using testing::ConductorTest;

// Either ok with `result`, or a fault with its `code` and `text`.
struct Outcome {
  bool ok;
  Value result;
  int code = 0;
  std::string text;
};

// Sends a call written by the xmlrpc-c client's encoder and reads the answer
// with its decoder: peers' forms on both sides.
Outcome dispatch(Conductor& c, const std::string& method, const List& params,
                 const Conductor::RequestTable& table = Conductor::requests()) {
  xmlrpc_c::paramList pl;
  for (const Value& v : params) pl.add(to_xmlrpc(v));
  std::string call;
  xmlrpc_c::xml::generateCall(method, pl, &call);
  xmlrpc_c::rpcOutcome outcome;
  // answer_call gives the response XML that the conductor would send for this call text.
  xmlrpc_c::xml::parseResponse(answer_call(c, call, table), &outcome);
  if (outcome.succeeded()) return {true, from_xmlrpc(outcome.getResult()), 0, {}};
  // A fault keeps the code and description exactly as the decoder read them from the answer.
  return {false, Value(), static_cast<int>(outcome.getFault().getCode()), outcome.getFault().getDescription()};
}

TEST_F(ConductorTest, IntrospectionServedFromTheTable) {
  Conductor c(logsdir_, "relvo.log");
  // The three introspection methods are listed first, then each table entry in the table's order.
  Outcome listed = dispatch(c, "system.listMethods", {});
  ASSERT_TRUE(listed.ok);
  List expected{"system.listMethods", "system.methodHelp", "system.methodSignature"};
  for (const auto& e : Conductor::requests().entries()) expected.emplace_back(e.name);
  EXPECT_EQ(listed.result, Value(expected));

  const auto* set_mode = Conductor::requests().find("set_mode");
  ASSERT_NE(set_mode, nullptr);
  // Help comes from the table's own help text, and signatures are arrays of type-name arrays with
  // the return type first.
  EXPECT_EQ(dispatch(c, "system.methodHelp", {"set_mode"}).result, Value(set_mode->help));
  EXPECT_EQ(dispatch(c, "system.methodSignature", {"test_connection"}).result, Value(List{List{"boolean"}}));
  EXPECT_EQ(dispatch(c, "system.methodSignature", {"system.methodHelp"}).result,
            Value(List{List{"string", "string"}}));
  EXPECT_EQ(dispatch(c, "system.methodHelp", {"system.listMethods"}).result,
            Value("Return an array of all available XML-RPC methods on this server."));
}

TEST_F(ConductorTest, FaultsOfTheXmlRpcLayer) {
  Conductor c(logsdir_, "relvo.log");
  struct Case {
    std::string method;
    List params;
    int code;
    std::string text;
  };
  // -506 is for unknown names, including ones the table does not serve and system methods this
  // endpoint lacks. -502 is for a wrong number of values, -501 for a wrong type, and 1 for a
  // request's own argument error.
  const Case cases[] = {
      {"nosuch", {}, -506, "Method 'nosuch' not defined"},
      {"_port", {}, -506, "Method '_port' not defined"},
      {"start_server", {}, -506, "Method 'start_server' not defined"},
      {"system.multicall", {List{}}, -506, "Method 'system.multicall' not defined"},
      {"system.capabilities", {}, -506, "Method 'system.capabilities' not defined"},
      {"system.methodExist", {"set_mode"}, -506, "Method 'system.methodExist' not defined"},
      {"system.shutdown", {"x"}, -506, "Method 'system.shutdown' not defined"},
      {"system.listMethods",
       {1},
       -502,
       "Format string requests exactly 0 items from array, but array has 1 items.  (A '*' at the end would avoid "
       "this failure)"},
      {"system.methodHelp", {}, -502, "Format string requests 1 items from array, but array has only 0 items."},
      {"system.methodSignature",
       {"a", "b"},
       -502,
       "Invalid parameter list.  Format string requests exactly 1 items from array, but array has 2 items.  (A '*' "
       "at the end would avoid this failure)"},
      {"system.methodHelp", {1}, -501, "Value of type INT supplied where string type was expected."},
      {"system.methodSignature",
       {Value()},
       -501,
       "Invalid parameter list.  Value of type NIL supplied where string type was expected."},
      {"system.methodHelp", {"nosuch"}, -506, "Method 'nosuch' does not exist"},
      {"system.methodSignature", {"_clients"}, -506, "Method '_clients' does not exist"},
      {"test_connection", {1}, 1, "RequestArgumentError: test_connection takes no values, got 1 value"},
  };
  for (const Case& k : cases) {
    Outcome o = dispatch(c, k.method, k.params);
    ASSERT_FALSE(o.ok) << k.method;
    EXPECT_EQ(o.code, k.code) << k.method;
    EXPECT_EQ(o.text, k.text) << k.method;
  }
  // A document that is not a methodCall gets fault -503. Its text is escaped in the response XML,
  // so it is searched as &lt;methodCall&gt;.
  const std::string fault = answer_call(c, "<x/>");
  EXPECT_NE(fault.find("<i4>-503</i4>"), std::string::npos) << fault;
  EXPECT_NE(fault.find("should be a &lt;methodCall&gt; element"), std::string::npos) << fault;
}

TEST_F(ConductorTest, ExhaustedMemoryFailsOnlyThatCall) {
  Conductor c(logsdir_, "relvo.log");
  // A table of its own holds the throwing request, so the default table that test_connection uses
  // below is untouched.
  Conductor::RequestTable table;
  table.add(Conductor::PlainRequest{"greedy", [](Conductor&) -> Value { throw std::bad_alloc(); },
                                    Conductor::Wrap::LogIt, ""});
  Outcome o = dispatch(c, "greedy", {}, table);
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.code, 1);
  // The failure is answered as fault 1 with the exception's type and text.
  EXPECT_EQ(o.text, "bad_alloc: std::bad_alloc");
  // The same conductor still answers the next call.
  EXPECT_TRUE(dispatch(c, "test_connection", {}).ok);
}

}  // namespace
}  // namespace relvo

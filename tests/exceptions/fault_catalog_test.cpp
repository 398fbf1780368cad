/*
 * Tests the fault catalogue. Each fault type carries a fixed code from 100 upward and a default
 * fault string built from its constructor arguments; a non-empty message replaces that string. A
 * parameterised table checks the code and the string both on the exception and after
 * to_xmlrpc_fault turns it into an xmlrpc_c::fault. Other tests check that RelvoFaults and
 * RelvoFaultCodes are inverse tables in code order, that a type whose own name is not catalogued
 * throws UnknownFaultName when built, how the fault string is quoted in the text form, and
 * catching by RelvoError.
 */
#include "exceptions/fault_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace relvo {
namespace {

// One table row. make builds the fault only inside the test, so a constructor that throws fails
// just that row.
struct FaultCase {
  const char* label;
  std::function<RelvoError()> make;
  int code;
  std::string fault_string;
};

// Lets gtest print a row by its label, since the std::function member cannot be printed.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class FaultDefaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultDefaults, CodeText) {
  const FaultCase& c = GetParam();
  RelvoError e = c.make();
  EXPECT_EQ(e.faultCode, c.code);
  ASSERT_TRUE(e.faultString.has_value());
  EXPECT_EQ(*e.faultString, c.fault_string);
  // The code and string are checked again on the xmlrpc-c fault, so the conversion can neither
  // renumber the fault nor drop its text.
  xmlrpc_c::fault f = to_xmlrpc_fault(e);
  EXPECT_EQ(static_cast<int>(f.getCode()), c.code);
  EXPECT_EQ(f.getDescription(), c.fault_string);
}

// Defaults fill missing arguments: ids and pids become 0 and hosts become None. For example,
// UnknownParentPIDError(20, 10, "hostA") names pid 10 as the parent of pid 20, both on hostA.
// UnknownParentClientError takes the child's host and pid first, then the parent's.
const FaultCase kFaultCases[] = {
    {"relvo_error", [] { return RelvoError("boom"); }, 100, "boom"},
    {"testscript", [] { return TestscriptNotFound(); }, 101, "Test script not found"},
    {"testcase", [] { return TestcaseNotFound(); }, 102, "Testcase with ID 0 not found"},
    {"testcase_7", [] { return TestcaseNotFound(7); }, 102, "Testcase with ID 7 not found"},
    {"testcase_text", [] { return TestcaseNotFound("tc-9"); }, 102,
     "Testcase with ID tc-9 not found"},
    {"subtest", [] { return SubTestNotFound(3); }, 103, "Subtest with ID 3 not found"},
    {"invalid_option", [] { return InvalidOptionError(); }, 104,
     "Invalid option for a certain field/element"},
    {"unknown_parent_pid", [] { return UnknownParentPIDError(20, 10, "hostA"); }, 105,
     "Client (host: hostA, pid: 10) parent of Client (host: hostA, pid: 20) not registered "
     "with Relvo ContextStack"},
    {"unknown_parent_client", [] { return UnknownParentClientError("h1", 20, "h0", 10); }, 106,
     "Client (host: h0, pid: 10) parent of Client (host: h1, pid: 20) not registered with the "
     "server (or has been terminated)."},
    {"unknown_parent_client_empty", [] { return UnknownParentClientError(); }, 106,
     "Client (host: None, pid: 0) parent of Client (host: None, pid: 0) not registered with "
     "the server (or has been terminated)."},
    {"unknown_pid", [] { return UnknownPIDError(42); }, 107,
     "Could not find a registered client with pid=42 in Relvo ContextStack"},
    {"unknown_client_empty", [] { return UnknownClientError(); }, 108,
     "Client (host: None, pid: 0) not registered with the server (or has been terminated)."},
    {"unknown_client", [] { return UnknownClientError("box", "1234"); }, 108,
     "Client (host: box, pid: 1234) not registered with the server (or has been terminated)."},
    {"no_connection", [] { return NoConnectionError(8000, 77); }, 109,
     "Client process 77 is not connected to server localhost:8000"},
    {"server_not_started", [] { return ServerNotStarted(); }, 110,
     "Server could not be started. Relvo server will not be started"},
    {"invalid_operation", [] { return InvalidOperationError("box", 55, "not now"); }, 111,
     "In process 55 on box: not now"},
    {"invalid_operation_empty", [] { return InvalidOperationError(); }, 111,
     "In process 0 on None: None"},
    // An empty or false message counts as none: the default is built.
    {"empty_message", [] { return TestcaseNotFound(7, ""); }, 102,
     "Testcase with ID 7 not found"},
    {"zero_message", [] { return SubTestNotFound(1, 0); }, 103, "Subtest with ID 1 not found"},
    // A given message replaces the default wholly.
    {"message_wins", [] { return InvalidOperationError("box", 55, "not now", "custom"); }, 111,
     "custom"},
    {"message_wins_no_params", [] { return TestscriptNotFound("where is it"); }, 101,
     "where is it"},
};

INSTANTIATE_TEST_SUITE_P(All, FaultDefaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FaultCatalog, TablesAreInverseAndInCodeOrder) {
  // There are twelve entries, and each code is 100 plus its index, so index 8 is
  // UnknownClientError with 108, as checked below.
  ASSERT_EQ(RelvoFaults.size(), 12u);
  for (std::size_t i = 0; i < RelvoFaults.size(); ++i) {
    EXPECT_EQ(RelvoFaults[i].code, 100 + static_cast<int>(i));
    // Each name maps back to its own code, which makes the two tables inverse.
    EXPECT_EQ(RelvoFaultCodes[RelvoFaults[i].name], RelvoFaults[i].code);
  }
  EXPECT_EQ(RelvoFaultCodes.size(), 12u);
  // names() keeps catalogue order: first RelvoError at 100, last InvalidOperationError at 111.
  EXPECT_EQ(RelvoFaultCodes.names().front(), "RelvoError");
  EXPECT_EQ(RelvoFaultCodes.names().back(), "InvalidOperationError");
  EXPECT_EQ(RelvoFaultCodes["UnknownClientError"], 108);
  // ValidationError has no fault code.
  EXPECT_FALSE(RelvoFaultCodes.contains("ValidationError"));
  // Lookup by name is case-sensitive: the lower-cased name throws UnknownFaultName instead of
  // returning 108.
  EXPECT_THROW(RelvoFaultCodes.at("unknownclienterror"), UnknownFaultName);
}

// A type whose own name has no code cannot be built, even when it derives
// from a catalogued fault.
class UncataloguedFault : public RelvoError {
 public:
  // Passes its own name to RelvoError, which looks that name up in the catalogue.
  // "UncataloguedFault" has no entry, so construction throws even though RelvoError itself is
  // catalogued.
  UncataloguedFault() : RelvoError("UncataloguedFault", std::string("x")) {}
};

TEST(FaultCatalog, UncataloguedTypeCannotBeBuilt) {
  EXPECT_THROW(UncataloguedFault(), UnknownFaultName);
}

// A default RelvoError has code 100 and no string, so its text form is None. The xmlrpc-c fault
// gets an empty description, because that description is a plain string.
TEST(FaultCatalog, RelvoErrorWithoutString) {
  RelvoError e;
  EXPECT_EQ(e.faultCode, 100);
  EXPECT_FALSE(e.faultString.has_value());
  EXPECT_EQ(e.text_form(), "None");
  xmlrpc_c::fault f = to_xmlrpc_fault(e);
  EXPECT_EQ(static_cast<int>(f.getCode()), 100);
  EXPECT_EQ(f.getDescription(), "");
}

TEST(FaultCatalog, MessageFieldAndTextForm) {
  UnknownClientError e("box", 7);
  // The message field holds the same text as the fault string.
  EXPECT_EQ(e.message, *e.faultString);
  EXPECT_EQ(e.text_form(),
            "'Client (host: box, pid: 7) not registered with the server (or has been "
            "terminated).'");
  // The text form quotes the string with single quotes, or with double quotes when the string
  // holds a single quote, and writes a line feed as \n.
  EXPECT_EQ(InvalidOptionError("it's").text_form(), "\"it's\"");
  EXPECT_EQ(TestscriptNotFound("a\nb").text_form(), "'a\\nb'");
}

TEST(FaultCatalog, FaultsAreCatchableAsRelvoError) {
  try {
    throw TestcaseNotFound(9);
  } catch (const RelvoError& e) {
    EXPECT_EQ(e.faultCode, 102);
    // what() is the bare fault string, with no code or class name.
    EXPECT_STREQ(e.what(), "Testcase with ID 9 not found");
  }
}

}  // namespace
}  // namespace relvo

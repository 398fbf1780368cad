/*
 * Implements the fault code table as linear scans of RelvoFaults, and the server faults built on
 * it. Every fault constructor passes its own type name to the protected RelvoError constructor,
 * which looks up the code. A name missing from the table throws UnknownFaultName before the fault
 * exists. Each derived fault chooses between the caller's message and its default, stores the
 * choice as faultString and copies it into its own message member. to_xmlrpc_fault turns a built
 * fault into the code and string a client receives.
 */
#include "exceptions/fault_catalog.hpp"

#include <utility>

namespace relvo {

// Returns the code of the first entry whose name matches exactly.
int FaultCodeTable::at(std::string_view name) const {
  for (const FaultEntry& e : RelvoFaults) {
    if (e.name == name) return e.code;
  }
  throw UnknownFaultName("no fault code for " + quote(name));
}

bool FaultCodeTable::contains(std::string_view name) const {
  for (const FaultEntry& e : RelvoFaults) {
    if (e.name == name) return true;
  }
  return false;
}

// Each name is copied into an owned string, in table order, which is code order.
std::vector<std::string> FaultCodeTable::names() const {
  std::vector<std::string> out;
  for (const FaultEntry& e : RelvoFaults) out.emplace_back(e.name);
  return out;
}

// The public constructor always takes the code of "RelvoError" (100), whether or not a fault
// string is given.
RelvoError::RelvoError(std::optional<std::string> faultString)
    : RelvoError("RelvoError", std::move(faultString)) {}

// Members initialise in declaration order: faultCode, then faultString, then what_. So what_ reads
// the faultString already moved in, and a failed lookup stops the build before any string is
// stored. what_ keeps its own copy, so what() returns a pointer that lives as long as the fault.
RelvoError::RelvoError(std::string_view type_name, std::optional<std::string> fault_string)
    : faultCode(RelvoFaultCodes.at(type_name)),
      faultString(std::move(fault_string)),
      what_(faultString.value_or("None")) {}

// An absent fault string gives an unquoted "None", while a present but empty string is quoted.
std::string RelvoError::text_form() const {
  return faultString ? quote(*faultString) : std::string("None");
}

const char* RelvoError::what() const noexcept { return what_.c_str(); }

namespace {

// A given message that counts as true replaces the default wholly.
std::string choose(const Value& message, std::string default_message) {
  // Any message that counts as true, not only a text, is turned into its string form. None falls
  // back to the default.
  if (message.truthy()) return str(message);
  return default_message;
}

}  // namespace

// faultString always holds a value here, because choose returns a string in both branches, and the
// base is built before the message member.
TestscriptNotFound::TestscriptNotFound(const Value& message)
    : RelvoError("TestscriptNotFound", choose(message, "Test script not found")),
      message(*faultString) {}

// The default text is built even when a message is given, because arguments are evaluated before
// choose runs. For example, tcid 7 with no message gives "Testcase with ID 7 not found".
TestcaseNotFound::TestcaseNotFound(const Value& tcid, const Value& message)
    : RelvoError("TestcaseNotFound",
                 choose(message, "Testcase with ID " + str(tcid) + " not found")),
      message(*faultString) {}

SubTestNotFound::SubTestNotFound(const Value& subtcid, const Value& message)
    : RelvoError("SubTestNotFound",
                 choose(message, "Subtest with ID " + str(subtcid) + " not found")),
      message(*faultString) {}

InvalidOptionError::InvalidOptionError(const Value& message)
    : RelvoError("InvalidOptionError",
                 choose(message, "Invalid option for a certain field/element")),
      message(*faultString) {}

// Both clients are shown on the same host: ppid as the parent and pid as the child.
UnknownParentPIDError::UnknownParentPIDError(const Value& pid, const Value& ppid,
                                             const Value& host, const Value& message)
    : RelvoError("UnknownParentPIDError",
                 choose(message, "Client (host: " + str(host) + ", pid: " + str(ppid) +
                                     ") parent of Client (host: " + str(host) +
                                     ", pid: " + str(pid) +
                                     ") not registered with Relvo ContextStack")),
      message(*faultString) {}

// The first client named in the text is the parent (parenthost, parentpid), and the second is the
// child.
UnknownParentClientError::UnknownParentClientError(const Value& host, const Value& pid,
                                                   const Value& parenthost,
                                                   const Value& parentpid, const Value& message)
    : RelvoError("UnknownParentClientError",
                 choose(message, "Client (host: " + str(parenthost) + ", pid: " +
                                     str(parentpid) + ") parent of Client (host: " + str(host) +
                                     ", pid: " + str(pid) +
                                     ") not registered with the server (or has been "
                                     "terminated).")),
      message(*faultString) {}

UnknownPIDError::UnknownPIDError(const Value& pid, const Value& message)
    : RelvoError("UnknownPIDError",
                 choose(message, "Could not find a registered client with pid=" + str(pid) +
                                     " in Relvo ContextStack")),
      message(*faultString) {}

UnknownClientError::UnknownClientError(const Value& host, const Value& pid, const Value& message)
    : RelvoError("UnknownClientError",
                 choose(message, "Client (host: " + str(host) + ", pid: " + str(pid) +
                                     ") not registered with the server (or has been "
                                     "terminated).")),
      message(*faultString) {}

// For example, port 8000 and client_pid 42 give "Client process 42 is not connected to server
// localhost:8000".
NoConnectionError::NoConnectionError(const Value& port, const Value& client_pid,
                                     const Value& message)
    : RelvoError("NoConnectionError",
                 choose(message, "Client process " + str(client_pid) +
                                     " is not connected to server localhost:" + str(port))),
      message(*faultString) {}

ServerNotStarted::ServerNotStarted(const Value& message)
    : RelvoError("ServerNotStarted",
                 choose(message, "Server could not be started. Relvo server will not be started")),
      message(*faultString) {}

// msg is only part of the default. A true message replaces the whole text, msg included.
InvalidOperationError::InvalidOperationError(const Value& host, const Value& pid,
                                             const Value& msg, const Value& message)
    : RelvoError("InvalidOperationError",
                 choose(message, "In process " + str(pid) + " on " + str(host) + ": " + str(msg))),
      message(*faultString) {}

// An absent fault string travels as empty text. The code is cast to the library's code type.
xmlrpc_c::fault to_xmlrpc_fault(const RelvoError& e) {
  return xmlrpc_c::fault(e.faultString.value_or(""),
                         static_cast<xmlrpc_c::fault::code_t>(e.faultCode));
}

}  // namespace relvo

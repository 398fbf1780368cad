// The faults the report server hands back to its clients as XML-RPC faults.
//
// Each fault has a fixed code (100-111) and a fault string. A client tells
// faults apart by their code alone: the type name does not travel. Every fault
// reads its code from RelvoFaultCodes under the name of its own type when it
// is built, so a type whose name is missing from the table cannot be built.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xmlrpc-c/base.hpp>

#include "core/value.hpp"

namespace relvo {

struct FaultEntry {
  int code;
  std::string_view name;
};

// Fault code -> fault type name, in code order.
inline constexpr std::array<FaultEntry, 12> RelvoFaults{{
    {100, "RelvoError"},
    {101, "TestscriptNotFound"},
    {102, "TestcaseNotFound"},
    {103, "SubTestNotFound"},
    {104, "InvalidOptionError"},
    {105, "UnknownParentPIDError"},
    {106, "UnknownParentClientError"},
    {107, "UnknownPIDError"},
    {108, "UnknownClientError"},
    {109, "NoConnectionError"},
    {110, "ServerNotStarted"},
    {111, "InvalidOperationError"},
}};

// Raised when a fault type name has no code.
class UnknownFaultName : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Fault type name -> fault code: the inverse of RelvoFaults.
class FaultCodeTable {
 public:
  // Throws UnknownFaultName for a name that is not in the table.
  int at(std::string_view name) const;
  int operator[](std::string_view name) const { return at(name); }
  bool contains(std::string_view name) const;
  std::size_t size() const { return RelvoFaults.size(); }
  // The names in code order.
  std::vector<std::string> names() const;
};

inline constexpr FaultCodeTable RelvoFaultCodes{};

// Base of every server fault (code 100).
class RelvoError : public std::exception {
 public:
  explicit RelvoError(std::optional<std::string> faultString = std::nullopt);

  int faultCode;
  std::optional<std::string> faultString;

  // The fault string in its text form: quoted, or "None" when there is none.
  std::string text_form() const;
  // The fault string, "None" when there is none.
  const char* what() const noexcept override;

 protected:
  // Builds a fault whose code is looked up under type_name, the name of the
  // most derived type being built.
  RelvoError(std::string_view type_name, std::optional<std::string> faultString);

 private:
  std::string what_;
};

// The eleven faults below build a default message from their parameters
// unless given a message that counts as true (a non-empty text), which then
// replaces the default wholly. `message` holds the same text as faultString.
class TestscriptNotFound : public RelvoError {
 public:
  std::string message;

  explicit TestscriptNotFound(const Value& message = Value());
};

class TestcaseNotFound : public RelvoError {
 public:
  std::string message;

  explicit TestcaseNotFound(const Value& tcid = 0, const Value& message = Value());
};

class SubTestNotFound : public RelvoError {
 public:
  std::string message;

  explicit SubTestNotFound(const Value& subtcid = 0, const Value& message = Value());
};

class InvalidOptionError : public RelvoError {
 public:
  std::string message;

  explicit InvalidOptionError(const Value& message = Value());
};

class UnknownParentPIDError : public RelvoError {
 public:
  std::string message;

  explicit UnknownParentPIDError(const Value& pid = 0, const Value& ppid = 0,
                                 const Value& host = Value(), const Value& message = Value());
};

class UnknownParentClientError : public RelvoError {
 public:
  std::string message;

  explicit UnknownParentClientError(const Value& host = Value(), const Value& pid = 0,
                                    const Value& parenthost = Value(), const Value& parentpid = 0,
                                    const Value& message = Value());
};

class UnknownPIDError : public RelvoError {
 public:
  std::string message;

  explicit UnknownPIDError(const Value& pid = 0, const Value& message = Value());
};

class UnknownClientError : public RelvoError {
 public:
  std::string message;

  explicit UnknownClientError(const Value& host = Value(), const Value& pid = 0,
                              const Value& message = Value());
};

class NoConnectionError : public RelvoError {
 public:
  std::string message;

  explicit NoConnectionError(const Value& port = 0, const Value& client_pid = 0,
                             const Value& message = Value());
};

class ServerNotStarted : public RelvoError {
 public:
  std::string message;

  explicit ServerNotStarted(const Value& message = Value());
};

class InvalidOperationError : public RelvoError {
 public:
  std::string message;

  explicit InvalidOperationError(const Value& host = Value(), const Value& pid = 0,
                                 const Value& msg = Value(), const Value& message = Value());
};

// The XML-RPC fault a client receives for a fault: its code and its fault
// string (empty when there is none).
xmlrpc_c::fault to_xmlrpc_fault(const RelvoError& e);

}  // namespace relvo

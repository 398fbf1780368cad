// The help texts of the remote requests, as system.methodHelp gives them.
//
// A help text is made from the request's row of the request table: its
// summary, the keys of its argument table (with mandatory or optional and
// their types), the keys it reads without a row, and what the row's
// RequestHelp adds: the context the request needs, what it answers, notes on
// keys and the keys of nested mappings. Plain text, one key per line:
//
//   Sets the result of the current context and counts it into the summaries.
//   ...
//   Context: a context that keeps a result: a testcase, subtest, section, ...
//   Takes one mapping of named values:
//     pid         text, mandatory: the caller's process id, as given to register_client
//     clienthost  text, mandatory: the caller's host, as given to register_client
//     result      mapping, mandatory
//       value     text, mandatory: counted when one of: passed, passx, failed, errored,
//                   aborted, blocked, skipped, unknown, never_ran (any case; kept in lower
//                   case); any other text is not refused: it is stored, in lower case too,
//                   and counted in no summary
//       mode      text, optional: auto or override; auto until one is given
//   Answers: nil.
//
// Every key line reads "<indent><key>  <type>, mandatory|optional[: note]";
// a nested key is indented two blanks deeper than the key it belongs to, and
// a note too long for the line goes on below it, indented under the type.
// Prose lines are broken before 96 columns.
#pragma once

#include <string>
#include <vector>

#include "utils/paramguard.hpp"

namespace relvo {

// One key of a request's mapping, or one of its plain values.
struct KeyHelp {
  // Whether the key must be given. `Row` takes it from the argument-table row
  // of the same name (and then the type too, when `type` is empty); a key
  // that no row has must say it.
  enum class Need { Row, Mandatory, Optional };

  std::string name;
  std::string type = {};  // "text", "integer or text", "list of mappings", ...
  Need need = Need::Row;
  std::string note = {};  // a few words: what it is, "one of: a, b", a default
  // The keys of a mapping value, or of each mapping of a list.
  std::vector<KeyHelp> keys = {};
};

// Keys that the request reads only in some current contexts.
struct KeyGroup {
  std::string when;  // "In a test suite"
  std::vector<KeyHelp> keys;
};

// What a help text says beyond the argument table.
struct RequestHelp {
  // More of what it does than the row's one-line summary says.
  std::string details = {};
  // The current context the request needs, and what happens in another:
  // "a test script; refused in any other". Empty when any will do.
  std::string context = {};
  // What it answers: "nil", "a mapping of ...".
  std::string answers = {};
  // Notes and nested keys of rows (by name), then keys read without a row.
  std::vector<KeyHelp> keys = {};
  std::vector<KeyGroup> groups = {};
};

// The help text of a request that takes one mapping: its rows, then the keys
// it reads without a row (`unchecked`: only their presence is checked before
// it runs; `late`: checked once the caller's context is found), then the
// keys of `doc` that no row names. Throws std::logic_error when `doc`
// contradicts a row or leaves a key without a type.
std::string mapping_request_help(const std::string& summary, const ArgsDef& rows, const Keys& unchecked,
                                 const ArgsDef& late, const RequestHelp& doc, bool may_be_left_out);
// The help text of a request that takes plain values, in this order; "" for
// a value that is not read.
std::string values_request_help(const std::string& summary, const std::vector<std::string>& names,
                                const RequestHelp& doc);
// The help text of a request that takes nothing.
std::string plain_request_help(const std::string& summary, const RequestHelp& doc);

// Shared descriptions of keys that many requests read.
namespace help {

// The nine result words, in the order the summaries count them.
const std::string& result_words();
// A `result` mapping: `value`, a text that is counted when it is one of the
// nine words (any other is stored all the same), and `mode`. The value is
// kept in lower case unless `as_given`.
KeyHelp result(KeyHelp::Need need, std::string note = {}, bool as_given = false);
// A cross-reference mapping: `file` and `line`.
KeyHelp xref(KeyHelp::Need need = KeyHelp::Need::Row);
// A log-file slice mapping: `begin`, `size` and `filepath`.
KeyHelp logfile(KeyHelp::Need need = KeyHelp::Need::Row);
// The id mapping of a testcase, subtest or clause.
KeyHelp id(KeyHelp::Need need = KeyHelp::Need::Row);
// An `extra` mapping: more values, kept as given.
KeyHelp extra();
// A `runinfo` mapping with the run-information keys.
KeyHelp runinfo();
// The init-information keys of a testcase, subtest or clean.
std::vector<KeyHelp> initinfo_keys();
// The run-information keys of a context.
std::vector<KeyHelp> runinfo_keys();

}  // namespace help

}  // namespace relvo

// Construction and modes of the Conductor, its request table and the frame's
// own requests.
#include "conductor/conductor.hpp"

#include <unistd.h>

#include <filesystem>

#include "conductor/log_it.hpp"
#include "core/standard_descriptors.hpp"
#include "core/stdout_writer.hpp"
#include "toplevel/named_args.hpp"
#include "toplevel/relvo_apex.hpp"
#include "utils/paramguard.hpp"

namespace relvo {

// ---- request table ----------------------------------------------------------

namespace {

// Joins with ", ". Example: {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Singular only for 1: count_of(1) is "1 value", count_of(0) is "0 values".
std::string count_of(std::size_t n) { return std::to_string(n) + (n == 1 ? " value" : " values"); }

// The one mapping of a call's parameters.
const Mapping& mapping_of(const std::string& request, const List& params) {
  // Exactly one parameter is taken. Zero or two are refused with the count given, for example "…
  // got 2 values".
  if (params.size() != 1)
    throw RequestArgumentError(request + " takes one mapping of named values, got " + count_of(params.size()));
  // A single parameter that is no mapping is refused naming its kind.
  if (!params.front().is_mapping())
    throw RequestArgumentError(request + " takes one mapping of named values, got " + a_kind_word(params.front()));
  return params.front().as_mapping();
}

// Runs a request; a named value of the wrong kind met anywhere inside it is
// reported as one of this request's values. An inner request names itself
// first and the request the client called last.
template <class Run>
Value naming_request(const std::string& request, Run&& run) {
  // The bare throw rethrows the same object, so the request name set on it travels on to the
  // caller, including through nested calls.
  try {
    return run();
  } catch (NamedArgsError& e) {
    e.set_request(request);
    throw;
  }
}

}  // namespace

void Conductor::RequestTable::add_entry(RequestEntry e) {
  // An empty name, or one starting with "_", is refused; those names are left to internal steps
  // that are never offered.
  if (e.name.empty() || e.name.front() == '_')
    throw std::logic_error("request name not offerable: " + e.name);
  // Duplicates are found by the same linear search that calls use, before the entry is stored.
  if (find(e.name)) throw std::logic_error("request added twice: " + e.name);
  entries_.push_back(std::move(e));
}

void Conductor::RequestTable::add(MappingRequest r) {
  using Omit = MappingRequest::Omit;
  // The help text, name and wrap are taken before the lambda moves `r` away, after which its
  // fields are empty.
  std::string help = mapping_request_help(r.summary, r.rows, r.unchecked, r.late, r.doc, r.omit != Omit::Never);
  std::string name = r.name;
  const Wrap wrap = r.wrap;
  // A result letter 'n' gives the signature "n:S": one mapping in.
  std::string signature = std::string(1, r.result) + ":S";
  auto fn = [r = std::move(r)](Conductor& c, const List& params) {
    // One static empty mapping is shared by every left-out call, so `args` can refer to it without
    // a copy.
    static const Mapping empty;
    // With Omit::Absent, only a call with no parameters counts as empty. AbsentOrNil also accepts
    // one nil parameter, so [nil] becomes the empty mapping there but reaches mapping_of, and is
    // refused, under Absent.
    const bool left_out = (r.omit != Omit::Never && params.empty()) ||
                          (r.omit == Omit::AbsentOrNil && params.size() == 1 && params.front().is_none());
    const Mapping& args = left_out ? empty : mapping_of(r.name, params);
    // Rows are validated first, then every unchecked key must be present, or MissingArgError names
    // the first missing one.
    ParamGuard::validate(r.rows, args);
    for (const std::string& key : r.unchecked)
      if (!args.contains(key)) throw MissingArgError(key);
    // Only the request's own run is wrapped, so errors from the shape checks above do not get a
    // request name set on them.
    return naming_request(r.name, [&] { return r.run(c, args); });
  };
  add_entry({std::move(name), std::move(fn), wrap, std::move(help), std::move(signature), Shape::Mapping});
}

void Conductor::RequestTable::add(ValuesRequest r) {
  bool named = false;
  // Any non-empty name turns on the name list in the refusal. Example: names {"a", "b"} give "r
  // takes 2 values (a, b)", and a call with three gets ", got 3 values" appended.
  for (const auto& v : r.names) named |= !v.empty();
  std::string help = values_request_help(r.summary, r.names, r.doc);
  // The refusal text is built once, at registration, and copied into the lambda.
  std::string refusal = r.name + " takes " + count_of(r.names.size()) + (named ? " (" + joined(r.names) + ")" : "");
  std::string name = r.name;
  const Wrap wrap = r.wrap;
  std::string signature = r.signature;
  auto fn = [r = std::move(r), refusal](Conductor& c, const List& params) {
    if (params.size() != r.names.size()) throw RequestArgumentError(refusal + ", got " + count_of(params.size()));
    return naming_request(r.name, [&] { return r.run(c, params); });
  };
  add_entry({std::move(name), std::move(fn), wrap, std::move(help), std::move(signature), Shape::Values});
}

void Conductor::RequestTable::add(PlainRequest r) {
  std::string help = plain_request_help(r.summary, r.doc);
  std::string name = r.name;
  const Wrap wrap = r.wrap;
  // A result 'b' gives "b:": no parameters.
  std::string signature = std::string(1, r.result) + ":";
  auto fn = [r = std::move(r)](Conductor& c, const List& params) {
    // Any parameter at all is refused. The run is not wrapped in naming_request.
    if (!params.empty()) throw RequestArgumentError(r.name + " takes no values, got " + count_of(params.size()));
    return r.run(c);
  };
  add_entry({std::move(name), std::move(fn), wrap, std::move(help), std::move(signature), Shape::None});
}

void Conductor::RequestTable::add(MappingRequest r, RequestHelp doc) {
  // The given help replaces whatever the row carried, then the one-argument form registers it.
  r.doc = std::move(doc);
  add(std::move(r));
}

void Conductor::RequestTable::add(ValuesRequest r, RequestHelp doc) {
  r.doc = std::move(doc);
  add(std::move(r));
}

void Conductor::RequestTable::add(PlainRequest r, RequestHelp doc) {
  r.doc = std::move(doc);
  add(std::move(r));
}

// A linear search in registration order. The returned pointer stays valid as long as the table is
// not changed, and the table from requests() is const.
const Conductor::RequestEntry* Conductor::RequestTable::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

// The order of these calls sets the order of entries().
void Conductor::register_requests(RequestTable& table) {
  add_frame_requests(table);
  add_context_requests(table);
  add_section_requests(table);
  add_handler_requests(table);
  add_result_requests(table);
  add_query_requests(table);
  add_vrek_requests(table);
  add_summary_requests(table);
  add_setter_requests(table);
  add_report_requests(table);
}

void Conductor::add_frame_requests(RequestTable& table) {
  // set_mode needs no registered caller, so it works before any client exists.
  table.add(MappingRequest{"set_mode", &Conductor::set_mode, Wrap::None,
                           "Switches request checking of the whole server: 'strict' or 'lenient'. A request "
                           "sent in the wrong context is refused: in strict mode (the first) with fault 111, "
                           "after a misplaced start or stop has closed the contexts of the caller and its "
                           "descendants, whose later requests get fault 108; in lenient mode it is logged "
                           "and ignored, except that a misplaced stop closes the contexts up to the one it "
                           "names.",
                           {{"mode", 1, Kind::Text}}},
            {.context = "any; the caller need not be registered",
             .answers = "nil",
             .keys = {{.name = "mode", .note = "one of: strict, lenient (any case; anything else means strict)"}}});
  // The result letter 'b' gives the signature "b:".
  table.add(PlainRequest{"test_connection", &Conductor::test_connection, Wrap::None,
                         "Answers true: the server is up.", 'b'},
            {.answers = "true"});
}

const Conductor::RequestTable& Conductor::requests() {
  // A function-local static: built once on first use, and C++ makes that first initialization
  // thread-safe.
  static const RequestTable table = [] {
    RequestTable t;
    register_requests(t);
    return t;
  }();
  return table;
}

Value Conductor::run_request(const RequestEntry& entry, const List& params) {
  // LogIt entries go through log_it with _log, which the constructor sets, so only a constructed
  // Conductor can run them.
  if (entry.wrap == Wrap::LogIt)
    return log_it(*_log, entry.name, params, [&] { return entry.fn(*this, params); });
  return entry.fn(*this, params);
}

Value Conductor::call(std::string_view name, const List& params) {
  const RequestEntry* entry = requests().find(name);
  // A name that is not in the table is refused before anything runs.
  if (!entry) throw RequestArgumentError("no request named '" + std::string(name) + "'");
  return run_request(*entry, params);
}

// ---- construction -------------------------------------------------------------

Conductor::Conductor(std::string logsdir, std::string logfilename, bool verbose, std::string hostname,
                     std::int32_t port)
    : _clients(verbose) {
  // Before any file is opened: the report log must not become standard output.
  open_standard_descriptors();
  // The banner goes out first; what standard output could not take is noted
  // once the report log is open. A standard output that is written from a
  // thread gets it from the server process: that thread is started there,
  // never in this process before its fork.
  std::string banner;
  std::size_t banner_dropped = 0;
  if (verbose) {
    std::string stars(80, '*');
    banner = stars + '\n' + "Starting Conductor..." + '\n' + stars + '\n';
    // When standard output is written from a thread, the banner is kept for the server process to
    // write; otherwise it is written now and the dropped byte count is kept.
    if (written_from_a_thread(STDOUT_FILENO))
      _server_banner = banner;
    else
      banner_dropped = write_without_blocking(STDOUT_FILENO, banner);
  }
  _relvo = make_element<Relvo>();  // the document root, with a fresh test suite
  _logsdir = std::move(logsdir);
  _logfilename = std::move(logfilename);
  // Example: logsdir "logs" and logfilename "r.log" give "logs/r.log".
  _logfile = (std::filesystem::path(_logsdir) / _logfilename).string();
  {
    std::filesystem::path dir(_logsdir);
    // symlink_status checks the link itself, so an existing symlink, even a dangling one, counts
    // as present and nothing is created in its place.
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir)))
      std::filesystem::create_directories(dir);
  }
  _log = &Logger::get("oxbench.relvo.conductor");
  Logger& report = Logger::get("oxbench.relvo");
  report.add_handler(std::make_shared<FileLogHandler>(_logfile));
  // The report logger writes only to its own file handler, at every level from debug up.
  report.set_propagate(false);
  report.set_level(LogLevel::Debug);
  _log->info("Conductor logger initialized");
  // Warned only now, so that the note about the dropped banner bytes lands in the report log that
  // was just opened.
  warn_dropped_output(*_log, banner_dropped, banner.size(), "the start banner");
  // The first call creates the shared port integer, so port() can read it from here on.
  _port(port);
  _hostname = std::move(hostname);
  _unittest = false;
  _strictness = Mode::Strict;
  // No server child yet: start_server forks it later.
  _svr_process.reset();
}

std::int32_t Conductor::_port() const { return _port_integer->load(); }

void Conductor::_port(std::int32_t value) {
  if (!_port_integer) _port_integer = std::make_unique<SharedPortInteger>(0);
  _port_integer->store(value);
}

// ---- frame requests -------------------------------------------------------------

Value Conductor::set_mode(const Mapping& args) {
  // The table lets none pass; none is no mode either.
  const Value& given = args.at("mode");
  // A mode that is not text raises TypeMismatchError naming "mode" rather than falling back to
  // strict.
  if (!given.is_text()) throw TypeMismatchError(TypeRef::of(Kind::Text), TypeRef::of_value(given), "mode");
  std::string mode = given.as_text();
  // ASCII-only lowering: "LENIENT" and "Lenient" both become "lenient".
  for (char& c : mode)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Any text other than "lenient" selects strict. Example: "relaxed" gives Mode::Strict.
  _strictness = mode == "lenient" ? Mode::Lenient : Mode::Strict;
  // Answers nil.
  return Value();
}

// Always answers true; reaching here shows the server is answering.
Value Conductor::test_connection() { return Value(true); }

}  // namespace relvo

/*
 * Builds the results text from the global record, each result record numbered from 1, and the
 * summary record, each under its header and closed by an empty line, then hands it to replace_file
 * under a checked path.
 */
#include "reports/vrek/results_file.hpp"

#include "core/staged_file.hpp"
#include "exceptions/aux_faults.hpp"

namespace relvo::vrek {

namespace {

// An empty name counts as not plain and is quoted.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void append_record(std::string& out, const std::string& header, const Record& record) {
  out += header;
  out += '\n';
  for (const auto& e : record.values()) {
    out += is_plain_name(e.key) ? e.key : quote(e.key);
    out += " = ";
    out += repr(e.value);
    out += '\n';
  }
  out += '\n';
}

}  // namespace

std::string results_file_path(const std::string& logsdir, const Value& prefix) {
  const std::string name = str(prefix);
  // The check is made on the prefix's string form, so a non-text prefix passes when its printed
  // form is a plain name; "." and ".." are refused because they name directories.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
      name == "..")
    throw TypeMismatchError("a plain file name (no directory part, no '..')", Value(quote(name)), "filename");
  return logsdir + "/" + name + ".results";
}

std::string results_file_text(const GlobalRecord& global, const std::vector<ResultRecord>& results,
                              const SummaryRecord& summary) {
  std::string out = "# tracking-service results, format 1\n";
  append_record(out, "[global]", global);
  for (std::size_t i = 0; i < results.size(); ++i)
    append_record(out, "[result " + std::to_string(i + 1) + "]", results[i]);
  append_record(out, "[summary]", summary);
  return out;
}

void write_vrek_file(const std::string& logsdir, const Value& prefix, const GlobalRecord& global,
                     const std::vector<ResultRecord>& results, const SummaryRecord& summary) {
  replace_file(results_file_path(logsdir, prefix), results_file_text(global, results, summary));
}

}  // namespace relvo::vrek

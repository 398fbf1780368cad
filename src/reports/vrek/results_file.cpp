#include "reports/vrek/results_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "exceptions/aux_faults.hpp"

namespace relvo::vrek {

namespace {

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

[[noreturn]] void fail(const std::string& what, const std::string& path, int fd = -1) {
  const int error = errno;
  if (fd >= 0) ::close(fd);
  throw std::runtime_error("cannot " + what + " the results file " + path + ": " + std::strerror(error));
}

}  // namespace

std::string results_file_path(const std::string& logsdir, const Value& prefix) {
  const std::string name = str(prefix);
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
  const std::string path = results_file_path(logsdir, prefix);
  const std::string text = results_file_text(global, results, summary);
  // Non-blocking, so that a FIFO of that name cannot stall the server; the
  // file is emptied only once it is known to be a regular file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) fail("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("inspect", path, fd);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("the results file " + path + " exists and is not a regular file");
  }
  if (::ftruncate(fd, 0) != 0) fail("empty", path, fd);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", path, fd);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail("close", path);
}

}  // namespace relvo::vrek

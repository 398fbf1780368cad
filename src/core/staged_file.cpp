#include "core/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace relvo {

namespace {

std::system_error file_error(int err, const std::string& what, const std::string& path) {
  return std::system_error(err, std::generic_category(), what + " '" + path + "'");
}

std::string temp_name_for(const std::string& target, unsigned n) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
}

}  // namespace

StagedFile::StagedFile(std::string target) : target_(std::move(target)) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = temp_name_for(target_, counter++);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) return;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  throw file_error(err, "cannot create a temporary file for", target_);
}

StagedFile::~StagedFile() {
  close_file();
  if (!committed_) ::unlink(temp_.c_str());
}

void StagedFile::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void StagedFile::write(std::string_view text) {
  if (fd_ < 0) throw std::logic_error("write to a staged file after commit: " + target_);
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error(errno, "cannot write", temp_);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StagedFile::commit() {
  if (fd_ < 0) throw std::logic_error("staged file committed twice: " + target_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw file_error(errno, "cannot write", temp_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw file_error(errno, "cannot replace", target_);
  committed_ = true;
}

void replace_files(const std::vector<std::pair<std::string, std::string_view>>& files) {
  std::vector<std::unique_ptr<StagedFile>> staged;
  staged.reserve(files.size());
  for (const auto& [path, text] : files) {
    staged.push_back(std::make_unique<StagedFile>(path));
    staged.back()->write(text);
  }
  for (auto& f : staged) f->commit();
}

void replace_file(const std::string& path, std::string_view text) { replace_files({{path, text}}); }

}  // namespace relvo

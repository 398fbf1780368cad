#include "core/staged_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "core/file_id.hpp"
#include "core/unique_fd.hpp"

namespace relvo {

namespace {

// How long the writes of one StagedFile may take in all, from the first,
// when a device does not take all of the text at once.
constexpr std::chrono::seconds kDeviceWait{1};

std::system_error file_error(int err, const std::string& what, const std::string& path) {
  return std::system_error(err, std::generic_category(), what + " '" + path + "'");
}

// The directory part of a path, with its slash, and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::optional<FileId> stat_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

std::optional<FileId> stat_id_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (name.empty() || ::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return std::nullopt;
  return file_id(st);
}

FileKind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileKind::Regular;
    case S_IFDIR: return FileKind::Directory;
    case S_IFCHR: return FileKind::CharDevice;
    case S_IFBLK: return FileKind::BlockDevice;
    case S_IFIFO: return FileKind::Fifo;
    case S_IFSOCK: return FileKind::Socket;
    default: return FileKind::Other;
  }
}

// What `name` in the directory names, symbolic links followed; `st` is
// filled in when something is found.
FileKind entry_kind(int dir_fd, const std::string& name, struct stat& st) {
  if (name.empty() || name == "." || name == "..") return FileKind::Directory;
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return FileKind::Absent;
  return kind_of(st.st_mode);
}

// The permission bits of a new file: 0666 less the umask. The umask is read
// from /proc (setting it to read it back would change it for every thread
// meanwhile), and only where that fails by setting it back at once.
mode_t new_file_mode() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    const char* digits = line.c_str() + 6;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(digits, &end, 8);
    if (end != digits && mask <= 0777) return 0666 & ~static_cast<mode_t>(mask);
    break;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// "<pid>-<n>.tmp": the process id of the writer that made it.
std::optional<pid_t> writer_of(std::string_view tail) {
  auto digits = [&tail]() -> std::optional<long long> {
    std::size_t n = 0;
    long long value = 0;
    while (n < tail.size() && n < 12 && tail[n] >= '0' && tail[n] <= '9') value = value * 10 + (tail[n++] - '0');
    if (n == 0) return std::nullopt;
    tail.remove_prefix(n);
    return value;
  };
  const auto pid = digits();
  if (!pid || tail.empty() || tail.front() != '-') return std::nullopt;
  tail.remove_prefix(1);
  if (!digits() || tail != ".tmp" || *pid <= 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Whether a process that exists has ended all the same: a zombie, which
// still answers kill(pid, 0) until its parent reaps it.
bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0;
}

// Whether the process that wrote a temporary file may still own it: any
// process that exists and has not ended, our own excepted (ours are told
// apart by their lock).
bool writer_may_live(pid_t pid) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  return !is_zombie(pid);
}

}  // namespace

const char* file_kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::Absent: return "missing";
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a directory";
    case FileKind::CharDevice: return "a character device";
    case FileKind::BlockDevice: return "a block device";
    case FileKind::Fifo: return "a FIFO";
    case FileKind::Socket: return "a socket";
    case FileKind::Other: break;
  }
  return "a special file";
}

// ---- FileSlot -------------------------------------------------------------

FileSlot::FileSlot(std::string path) : path_(std::move(path)) {
  // The system would read such a path only up to the NUL: another file.
  if (path_.find('\0') != std::string::npos)
    throw file_error(EINVAL, "a path holding a NUL character:", path_.substr(0, path_.find('\0')) + "\\0...");
  std::string dir;
  std::tie(dir, name_) = split_path(path_);
  if (dir.empty()) dir = ".";
  do {
    dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd_ < 0 && errno == EINTR);
  if (dir_fd_ < 0) throw file_error(errno, "cannot open the directory of", path_);
}

FileSlot::FileSlot(FileSlot&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)) {}

FileSlot::~FileSlot() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

FileKind FileSlot::kind() const {
  struct stat st {};
  return entry_kind(dir_fd_, name_, st);
}

bool FileSlot::same_file_as(const std::string& other) const {
  const auto [other_dir, other_name] = split_path(other);
  if (other_name == name_) {
    struct stat here {};
    const auto there = stat_id(other_dir.empty() ? std::string(".") : other_dir);
    if (there && ::fstat(dir_fd_, &here) == 0 && file_id(here) == there) return true;
  }
  const auto mine = stat_id_at(dir_fd_, name_);
  return mine && mine == stat_id(other);
}

// ---- StagedFile -----------------------------------------------------------

StagedFile::StagedFile(std::string target) : StagedFile(FileSlot(std::move(target))) {}

StagedFile::StagedFile(FileSlot target) : slot_(std::move(target)) {
  struct stat st {};
  FileKind kind = entry_kind(slot_.dir_fd(), slot_.name(), st);
  if (kind == FileKind::CharDevice) {
    if (open_device(st)) return;
    kind = kind_of(st.st_mode);
  }
  if (kind != FileKind::Regular && kind != FileKind::Absent)
    throw FileKindError("'" + slot_.path() + "' is " + file_kind_text(kind) +
                        ": only a regular file is replaced, or a character device written into");
  remove_leftovers();
  create_temp(kind == FileKind::Regular ? &st : nullptr);
}

bool StagedFile::open_device(struct stat& st) {
  // Opened without waiting, so that a FIFO put in the device's place
  // meanwhile is found out by its kind rather than waited on for a reader.
  // The description stays non-blocking (it is ours alone): the writes wait
  // for the device only as long as write_device() allows.
  UniqueFd device(::openat(slot_.dir_fd(), slot_.name().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (device.get() < 0 || ::fstat(device.get(), &st) != 0) throw file_error(errno, "cannot open", slot_.path());
  if (!S_ISCHR(st.st_mode)) return false;
  fd_ = device.release();
  return true;
}

void StagedFile::create_temp(const struct stat* replaced) {
  static std::atomic<unsigned> counter{0};
  const std::string prefix = "." + slot_.name() + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_name_ = prefix + std::to_string(counter++) + ".tmp";
    fd_ = ::openat(slot_.dir_fd(), temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) break;
    if (errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int err = errno;
    throw file_error(err, "cannot create a temporary file for", slot_.path());
  }
  // Readable by no more than the file it replaces before a byte is in it
  // (the replaced file's group and bits, not set-id or sticky bits, which
  // this writer never means to give).
  if (replaced) {
    try {
      give_access(replaced->st_gid, replaced->st_mode & 0777);
    } catch (...) {
      close_file();
      ::unlinkat(slot_.dir_fd(), temp_name_.c_str(), 0);
      throw;
    }
  }
  // Marks the file as in use until it is renamed or removed; where locks
  // are not supported, the writer's process id alone protects it.
  ::flock(fd_, LOCK_EX | LOCK_NB);
  temp_ = split_path(slot_.path()).first + temp_name_;
}

StagedFile::~StagedFile() {
  close_file();
  if (!committed_ && !temp_name_.empty()) ::unlinkat(slot_.dir_fd(), temp_name_.c_str(), 0);
}

void StagedFile::remove_leftovers() const {
  const int fd = ::openat(slot_.dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // a directory we may write but not list keeps its leftovers
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  const std::string prefix = "." + slot_.name() + ".";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const auto pid = writer_of(name.substr(prefix.size()));
    if (!pid || writer_may_live(*pid)) continue;
    // Only a regular file that no writer holds locked: one of ours that is
    // still being written holds its lock.
    const UniqueFd leftover(::openat(slot_.dir_fd(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (leftover.get() < 0) continue;
    struct stat st {};
    if (::fstat(leftover.get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(leftover.get(), LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(slot_.dir_fd(), entry->d_name, 0);
  }
  ::closedir(dir);
}

void StagedFile::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void StagedFile::give_access(gid_t gid, mode_t mode) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw file_error(errno, "cannot give the permissions of", target());
  if (st.st_gid != gid) {
    // While the group changes, the file is open to neither group's members
    // as such, and to others only as far as both the bits it has and those
    // it gets allow.
    const mode_t between = st.st_mode & mode & 0707;
    if ((st.st_mode & 0777) != between && ::fchmod(fd_, between) != 0)
      throw file_error(errno, "cannot give the permissions of", target());
    // Where the group cannot be given (EPERM: the writer is neither root nor
    // a member of it), the file keeps the writer's group with no group bits;
    // and since the members of the replaced file's group now count as
    // others, others keep only what that group had.
    if (::fchown(fd_, static_cast<uid_t>(-1), gid) != 0) mode = (mode & 0700) | (mode & (mode >> 3) & 07);
  }
  if (::fchmod(fd_, mode) != 0) throw file_error(errno, "cannot give the permissions of", target());
}

void StagedFile::write(std::string_view text) {
  if (fd_ < 0) throw std::logic_error("write to a staged file after commit: " + target());
  if (temp_name_.empty()) return write_device(text);
  if (write_all(fd_, text) != 0) throw file_error(errno, "cannot write", target());
}

void StagedFile::write_device(std::string_view text) {
  using Clock = std::chrono::steady_clock;
  if (!device_deadline_) device_deadline_ = Clock::now() + kDeviceWait;
  while (!text.empty()) {
    text.remove_prefix(text.size() - write_all(fd_, text));
    if (text.empty()) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw file_error(errno, "cannot write", target());
    // The device takes no more now: wait until it does, within what is left
    // of this file's time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*device_deadline_ - Clock::now());
    if (left.count() <= 0)
      throw std::system_error(ETIMEDOUT, std::generic_category(), "cannot write '" + target() + "' within a second");
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      throw file_error(errno, "cannot write", target());
  }
}

void StagedFile::commit() {
  if (fd_ < 0) throw std::logic_error("staged file committed twice: " + target());
  if (temp_name_.empty()) {  // a device, written into
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw file_error(errno, "cannot write", target());
    committed_ = true;
    return;
  }
  // The target as it is now: it may have changed while the text was written.
  struct stat now {};
  const FileKind kind = entry_kind(slot_.dir_fd(), slot_.name(), now);
  if (kind != FileKind::Regular && kind != FileKind::Absent)
    throw FileKindError("'" + target() + "' became " + file_kind_text(kind) +
                        " while its new text was written: it is not replaced");
  if (kind == FileKind::Regular) {
    give_access(now.st_gid, now.st_mode & 0777);
  } else if (::fchmod(fd_, new_file_mode()) != 0) {
    throw file_error(errno, "cannot give the permissions of", target());
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw file_error(errno, "cannot write", target());
  if (::renameat(slot_.dir_fd(), temp_name_.c_str(), slot_.dir_fd(), slot_.name().c_str()) != 0)
    throw file_error(errno, "cannot replace", target());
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

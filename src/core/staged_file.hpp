// Files replaced whole: each is written under a temporary name in the
// target's own directory and renamed over the target once it is complete, so
// a reader finds the old file or the new one, never a part of either.
//
//   StagedFile details(dir + "/ResultsDetails.xml");
//   details.write(text);                 // as often as needed
//   StagedFile summary(dir + "/ResultsSummary.xml");
//   summary.write(other);
//   details.commit();                    // both complete: rename both
//   summary.commit();
//
// A StagedFile that is dropped before commit() removes its temporary file and
// leaves the target as it was. A replaced file keeps its group and its
// permission bits, and its temporary file has them from its creation on, so
// that the new text is never open to more readers than the old one was. A
// writer that may not give the group (neither root nor a member of it) clears
// the group's bits instead, and gives others no more than that group had. The
// owner is the writer's.
//
// Only a regular file or a missing path is replaced (symbolic links followed:
// a link to a regular file is replaced by the new file). A character device
// (/dev/null, a terminal) is written into as it stands, with no temporary
// file, and never waited on for long: what it has not taken about a second
// after the first write (a terminal whose output is stopped) fails the write.
// Anything else (a directory, a FIFO, a socket, a block device) is refused
// before it is opened.
//
// The temporary file is ".<name>.<pid>-<n>.tmp" beside the target, locked
// (flock) by its writer while it exists. A writer killed before it renamed
// leaves it behind; the next StagedFile of the same target removes such
// leftovers: those whose process has ended (gone, or a zombie), and our own
// process's, unless a writer still holds the lock. A temporary file of a live
// process other than ours is never removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relvo {

// What a directory entry names, symbolic links followed.
enum class FileKind { Absent, Regular, Directory, CharDevice, BlockDevice, Fifo, Socket, Other };

// "a regular file", "a FIFO", ...; "missing" for Absent.
const char* file_kind_text(FileKind kind);

// A target that is neither replaced nor written into: a directory, a FIFO, a
// socket or a block device. The message names the path and what it is.
class FileKindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The directory entry that a path names: the directory part, held open, and
// the name in it. Whatever is done through it acts on the directory that was
// opened, even when the path's directories are renamed or relinked meanwhile.
class FileSlot {
 public:
  // Opens the directory part of `path` ("." when it has none); throws
  // std::system_error naming the path when it cannot, or when the path holds
  // a NUL character (the system would read a shorter path).
  explicit FileSlot(std::string path);
  ~FileSlot();
  FileSlot(FileSlot&& other) noexcept;
  FileSlot& operator=(FileSlot&&) = delete;
  FileSlot(const FileSlot&) = delete;
  FileSlot& operator=(const FileSlot&) = delete;

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  int dir_fd() const { return dir_fd_; }

  // What the entry names now, symbolic links followed: Directory also when
  // its name is "", "." or ".."; Absent when nothing is found under it (a
  // dangling link included) or it cannot be looked at.
  FileKind kind() const;
  // True when `other` names the same file, however it is spelled: the same
  // entry (the same directory and name), or, when both exist, the same file
  // (symbolic links followed; a hard link is the same file).
  bool same_file_as(const std::string& other) const;

 private:
  std::string path_;
  std::string name_;
  int dir_fd_ = -1;
};

class StagedFile {
 public:
  // Looks at what `target` names. A character device is opened for writing
  // (never created or emptied). A regular file or a missing path gets a
  // temporary file: leftovers of earlier writers are removed (see above), and
  // it is created with the replaced file's group and permission bits, 0600
  // when there is none. Throws FileKindError for any other kind of file, and
  // std::system_error naming the path when the file cannot be opened or
  // created.
  explicit StagedFile(std::string target);
  explicit StagedFile(FileSlot target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Appends to the temporary file, or writes into the device; throws
  // std::system_error naming the target on failure, and when the device has
  // not taken the text within a second of this file's first write
  // (ETIMEDOUT: "cannot write '<target>' within a second").
  void write(std::string_view text);
  // Gives the temporary file the group and permission bits of the file it
  // replaces (read again now), or the bits a new file gets (0666 less the
  // umask) when there is none, closes it and renames it over the target; throws
  // FileKindError when the target has meanwhile become something that is
  // not replaced (a device included), std::system_error on any other
  // failure (the target is then unchanged). A character device written into
  // is only closed.
  void commit();

  const std::string& target() const { return slot_.path(); }
  // The temporary file; empty for a character device written into.
  const std::string& temp_path() const { return temp_; }

 private:
  // Opens the character device that the target names; false when it turned
  // out to be something else (then `st` is what was found).
  bool open_device(struct stat& st);
  void create_temp(const struct stat* replaced);
  // Gives the temporary file `gid` and `mode`, never opening it meanwhile to
  // more readers than it had or gets; where the group cannot be given, the
  // group's bits are cleared instead.
  void give_access(gid_t gid, mode_t mode);
  // Writes what the non-blocking device takes, waiting for it with poll()
  // until the deadline.
  void write_device(std::string_view text);
  void remove_leftovers() const;
  void close_file();

  FileSlot slot_;
  std::string temp_name_;  // in the target's directory
  std::string temp_;       // the same, spelled from the target's path
  int fd_ = -1;
  bool committed_ = false;
  // Set by the first write into a device.
  std::optional<std::chrono::steady_clock::time_point> device_deadline_;
};

// Writes each (path, text): every temporary file is written first, and only
// when all are complete are they renamed over their targets, in the order
// given. A failure before the renames leaves every target as it was.
void replace_files(const std::vector<std::pair<std::string, std::string_view>>& files);
void replace_file(const std::string& path, std::string_view text);

}  // namespace relvo

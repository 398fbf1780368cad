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
// leaves the target as it was. A replaced file keeps its permission bits.
//
// The temporary file is ".<name>.<pid>-<n>.tmp" beside the target, locked
// (flock) by its writer while it exists. A writer killed before it renamed
// leaves it behind; the next StagedFile of the same target removes such
// leftovers: those whose process has ended (gone, or a zombie), and our own
// process's, unless a writer still holds the lock. A temporary file of a live
// process other than ours is never removed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relvo {

// A file's identity: its device and inode.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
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

  // True when the entry names a directory: its name is "", "." or "..", or
  // a directory (symbolic links followed) is found under it.
  bool is_directory() const;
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
  // Removes leftovers of earlier writers of `target` (see above), then
  // creates the temporary file with the permissions a new file gets (0666
  // less the umask). Throws std::system_error naming the path when it cannot
  // be created.
  explicit StagedFile(std::string target);
  explicit StagedFile(FileSlot target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Appends to the temporary file; throws std::system_error naming the target
  // on failure.
  void write(std::string_view text);
  // Gives the temporary file the permission bits of the file it replaces
  // (when one exists), closes it and renames it over the target; throws
  // std::system_error on failure (the target is then unchanged).
  void commit();

  const std::string& target() const { return slot_.path(); }
  const std::string& temp_path() const { return temp_; }

 private:
  void remove_leftovers() const;
  void close_file();

  FileSlot slot_;
  std::string temp_name_;  // in the target's directory
  std::string temp_;       // the same, spelled from the target's path
  int fd_ = -1;
  bool committed_ = false;
};

// Writes each (path, text): every temporary file is written first, and only
// when all are complete are they renamed over their targets, in the order
// given. A failure before the renames leaves every target as it was.
void replace_files(const std::vector<std::pair<std::string, std::string_view>>& files);
void replace_file(const std::string& path, std::string_view text);

}  // namespace relvo

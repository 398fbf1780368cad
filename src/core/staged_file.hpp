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
// leaves the target as it was.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relvo {

class StagedFile {
 public:
  // Creates the temporary file ".<name>.<pid>-<n>.tmp" beside `target`, with
  // the permissions a new file gets (0666 less the umask). Throws
  // std::system_error naming the path when it cannot be created.
  explicit StagedFile(std::string target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Appends to the temporary file; throws std::system_error on failure.
  void write(std::string_view text);
  // Closes the temporary file and renames it over the target; throws
  // std::system_error on failure (the target is then unchanged).
  void commit();

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  void close_file();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes each (path, text): every temporary file is written first, and only
// when all are complete are they renamed over their targets, in the order
// given. A failure before the renames leaves every target as it was.
void replace_files(const std::vector<std::pair<std::string, std::string_view>>& files);
void replace_file(const std::string& path, std::string_view text);

}  // namespace relvo

// A file's identity, as stat gives it: its device and inode.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace relvo {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

inline FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

}  // namespace relvo

// The standard descriptors of a process that may have been started with some
// of them closed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace relvo {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null: 0 for
// reading, 1 and 2 for writing. Called before anything else is opened: a file
// opened while descriptor 1 is closed would be given its number, and all that
// is written to standard output would go into that file. One that cannot be
// opened stays closed.
inline void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null;
    do {
      null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    } while (null < 0 && errno == EINTR);
    if (null < 0 || null == fd) continue;
    ::dup2(null, fd);
    ::close(null);
  }
}

}  // namespace relvo

// The server's periodic check for a vanished controlling process. The serving
// loop runs it after every turn; the real check (reading process ids) runs
// only once more than the interval has passed since the last one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace relvo {

class OrphanCheck {
 public:
  struct Sources {
    std::function<double()> wall_clock;  // seconds with fraction
    std::function<pid_t()> parent_pid;
    std::function<pid_t()> own_pid;
  };

  // `controller`: the process id of the process that forked the server.
  // The first check comes once more than `interval_s` has passed from now.
  OrphanCheck(pid_t controller, int interval_s, Sources sources = {});

  // True when a check is due and finds the server orphaned: its parent is no
  // longer the controller (process 1 or a subreaper adopted it) while its own
  // id is not 1. A due check that finds the parent alive only moves the time
  // of the last check.
  bool due_and_orphaned();

  // How long the serving loop may wait before the next check is due.
  std::chrono::milliseconds until_next_check() const;

  double last_orphan_check_time;

 private:
  pid_t controller_;
  int interval_s_;
  Sources sources_;
};

}  // namespace relvo

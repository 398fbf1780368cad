// A 32-bit signed integer shared between a process and the children it forks
// afterwards: the server child publishes its bound port through it and the
// controlling process polls it.
#pragma once

#include <atomic>
#include <cstdint>

namespace relvo {

class SharedPortInteger {
 public:
  // Maps a fresh anonymous shared page holding `initial`.
  explicit SharedPortInteger(std::int32_t initial = 0);
  ~SharedPortInteger();
  SharedPortInteger(const SharedPortInteger&) = delete;
  SharedPortInteger& operator=(const SharedPortInteger&) = delete;

  // Every read and write is one atomic access, so a reader in the other
  // process sees either the old or the new value, never a mixture.
  std::int32_t load() const;
  void store(std::int32_t value);

 private:
  std::atomic<std::int32_t>* value_;
};

}  // namespace relvo

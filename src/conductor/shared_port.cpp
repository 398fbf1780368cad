/*
 * Keeps one 32-bit atomic in an anonymous shared mapping, so that a process and the children it
 * forks after construction see the same value; the constructor maps the page and builds the atomic
 * in it, and the destructor destroys and unmaps it.
 */
#include "conductor/shared_port.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace relvo {

// The standard makes only lock-free atomics usable from two processes through shared memory.
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "a process-shared integer needs lock-free atomics");

SharedPortInteger::SharedPortInteger(std::int32_t initial) {
  void* p = mmap(nullptr, sizeof(std::atomic<std::int32_t>), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap of the shared port integer");
  value_ = new (p) std::atomic<std::int32_t>(initial);
}

SharedPortInteger::~SharedPortInteger() {
  value_->~atomic();
  munmap(value_, sizeof(std::atomic<std::int32_t>));
}

std::int32_t SharedPortInteger::load() const { return value_->load(std::memory_order_acquire); }

void SharedPortInteger::store(std::int32_t value) { value_->store(value, std::memory_order_release); }

}  // namespace relvo

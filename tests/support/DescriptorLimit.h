#pragma once

// The process's soft limit of file descriptors, lowered for a while.  A new
// descriptor takes the lowest number free, and none at or above the soft limit
// can be made (those open stay usable): with the limit at the lowest number
// free, the process can make no descriptor at all, whatever is open above it.
// For a process of its own (SelfProcess): the limit holds for every thread.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelk::test {

// The address flavour builds with the undefined-behaviour checks, which learn
// whether an object's vtable can be read through a pipe of their own: in a
// process that can make no descriptor they get none and report each object
// they look at as being of no type.  A test that takes every descriptor away
// cannot run there.
inline bool descriptorShortageBreaksTheChecks() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &was_); }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // No descriptor can be made from now on.
  void exhaust() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    lowestFree_ = probe;
    set(static_cast<rlim_t>(lowestFree_));
  }
  // One descriptor more can be made (as long as none below it was closed).
  void allowOne() { set(static_cast<rlim_t>(lowestFree_ + 1)); }
  // The limit the process had.
  void restore() { ::setrlimit(RLIMIT_NOFILE, &was_); }

 private:
  void set(rlim_t soft) {
    rlimit limit = was_;
    limit.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

  rlimit was_{};
  int lowestFree_ = 0;
};

}  // namespace pelk::test

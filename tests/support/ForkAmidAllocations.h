#pragma once

// Tests that fork workers while another thread of the process allocates, and
// whose workers then allocate (they call the kit), show that no worker waits
// for a lock another thread held at the fork.  The C library takes its
// allocator's locks at a fork; a sanitizer's runtime replaces that allocator
// with its own and does not, so under it such a worker may wait for good at
// its own allocation, whatever the kit does: the test shows nothing there.

// 1 in a build with such a sanitizer, else 0: what only those tests need (a
// replaced operator new) is left out there, where they are skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELK_TEST_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELK_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifndef PELK_TEST_SANITIZED_ALLOCATOR
#define PELK_TEST_SANITIZED_ALLOCATOR 0
#endif

namespace pelk::test {

// Why this build's sanitizer breaks such a test (for GTEST_SKIP()), or
// nullptr in a build without one.
inline const char* forkAmidAllocationsBrokenBy() {
  [[maybe_unused]] constexpr const char* kAddress =
      "AddressSanitizer takes none of its allocator's locks at a fork: a worker forked while another thread held one "
      "waits for good at its own allocation";
  [[maybe_unused]] constexpr const char* kThread =
      "ThreadSanitizer's fork handler takes its thread registry, not its allocator's locks: a worker forked while "
      "another thread held one waits for good at its own allocation (and the worker of a process with threads is "
      "not checked)";
#if defined(__SANITIZE_ADDRESS__)
  return kAddress;
#elif defined(__SANITIZE_THREAD__)
  return kThread;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return kAddress;
#elif __has_feature(thread_sanitizer)
  return kThread;
#else
  return nullptr;
#endif
#else
  return nullptr;
#endif
}

}  // namespace pelk::test

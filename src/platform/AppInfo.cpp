/*
 * Keeps the bundle id and app version a host may set, process-wide and behind one lock that a fork
 * waits for. With no usable id set, the id falls back to the running executable's file name.
 * invalidAppId checks an id's form and answers the reason it fails, or nothing when it passes.
 */
#include "platform/AppInfo.h"

#include <climits>
#include <mutex>

#include <unistd.h>

#include "platform/AtFork.h"
#include "platform/ThreadSafety.h"

namespace pelk::platform {
namespace {
// Lock order: a leaf (platform/LockOrder.h), which a fork waits for.
Mutex gMutex;
std::optional<std::string> gBundleId PELK_GUARDED_BY(gMutex);
std::optional<std::string> gVersion PELK_GUARDED_BY(gMutex);
// Runs once at static initialization; the comma expression makes the registration happen as the
// value of a constant.
[[maybe_unused]] const bool gHeldAtFork = (AtFork::holdLeaf(gMutex), true);
}  // namespace

void AppInfo::setBundleId(std::optional<std::string> id) {
  LockGuard lock(gMutex);
  gBundleId = std::move(id);
}

void AppInfo::setAppVersion(std::optional<std::string> version) {
  LockGuard lock(gMutex);
  gVersion = std::move(version);
}

std::string AppInfo::bundleId() {
  {
    LockGuard lock(gMutex);
    // An id set to empty counts as unset and falls through to the executable's name.
    if (gBundleId && !gBundleId->empty()) return *gBundleId;
  }
  // Runs after the lock is released, so the file-system read never happens while the fork-held
  // lock is taken.
  return executableName();
}

std::optional<std::string> AppInfo::appVersion() {
  LockGuard lock(gMutex);
  return gVersion;
}

std::string AppInfo::executableName() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the length it answers builds the string; a failure or empty
  // answer gives the fixed name.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "pelk-host";
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  // "/usr/bin/app" gives "app"; a path ending in '/' leaves nothing and takes the fixed name
  // below.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "pelk-host" : name;
}

std::string AppInfo::invalidAppId(const std::string& id) {
  if (id.empty()) return "empty";
  if (id.size() > 128) return "longer than 128 characters";
  if (id.front() == '.') return "begins with '.'";
  if (id.find("..") != std::string::npos) return "holds \"..\"";
  for (const char c : id) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!plain) return "holds a character other than letters, digits, '.', '-' and '_'";
  }
  return {};
}

}  // namespace pelk::platform

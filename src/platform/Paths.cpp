#include "platform/Paths.h"

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/AppInfo.h"
#include "platform/AtFork.h"
#include "platform/Console.h"
#include "platform/ExitWork.h"
#include "platform/ThreadSafety.h"

namespace pelk::platform {
namespace {

namespace fs = std::filesystem;

// Lock order: a leaf (platform/LockOrder.h), which a fork waits for.
Mutex gMutex;
std::optional<std::string> gRoot PELK_GUARDED_BY(gMutex);
[[maybe_unused]] const bool gRootHeldAtFork = (AtFork::holdLeaf(gMutex), true);

// Where the folders were settled: either one root with the four below it, or
// the XDG layout.
struct Layout {
  std::optional<std::string> root;
  std::string config, cache, data;  // the XDG layout's folders of the app
};

struct Settled {
  Layout layout;
  Paths::Place place;
  int lockFd = -1;  // kept open for the process: the lock lives with it
  // The process that settled.  A process forked from it inherits the lock's
  // descriptor, and with it a share in the lock: it settles anew instead.
  pid_t pid = 0;
  // inUse: where the folders would have been, had the lock been free.
  Layout wanted;
  // The settlement this one replaced (of the process this one was forked
  // from, or a scratch folder given up at a start-up): kept, as every
  // settlement, since a folder may be asked for while the process exits.
  const Settled* replaced = nullptr;
};

// Lock order: the settlement's lock (15a), above the leaves; it takes none
// (platform/LockOrder.h).  Held for a few instructions at a time, never across
// file work: a fork takes it, and so waits for memory only.
Mutex gSettleMutex;
std::optional<std::string> gHostDirectory PELK_GUARDED_BY(gSettleMutex);
// Never destroyed: folders may be asked for while the process exits.
Settled* gSettled PELK_GUARDED_BY(gSettleMutex) = nullptr;
std::atomic<Settled*> gSettledFast{nullptr};
// Set by the first place(), with the turn below held: from then on the app id
// and the host's directory stay, even under a test root (where nothing is
// settled).
std::atomic<bool> gFrozen{false};

// The turn of the folders' file work: a settlement, or a naming of what it
// depends on, runs with it held, one at a time in a process (Lock order: the
// settlement, 15a, above its lock).  A fork does not wait for it, so a child
// may be forked amid another thread's file work: the child's first need
// makes a turn of its own (the parent's stays with the thread that holds it,
// which the child has not), and the child settles its folders anew.
struct Turn {
  Turn(pid_t of, const Turn* inherited) : pid(of), replaced(inherited) {}
  const pid_t pid;
  // The turn of the process this one was forked from: kept, as every turn.
  const Turn* const replaced;
  bool taken PELK_GUARDED_BY(gSettleMutex) = false;
  std::condition_variable free;
};
// This process's turn (or the one of the process it was forked from, until
// it needs one).  Never destroyed.
Turn* gTurn PELK_GUARDED_BY(gSettleMutex) = nullptr;

// Holds the turn while it lives.
class FileWork {
 public:
  FileWork() {
    UniqueLock lock(gSettleMutex);
    const pid_t self = ::getpid();
    if (!gTurn || gTurn->pid != self) gTurn = new Turn(self, gTurn);
    turn_ = gTurn;
    lock.wait(turn_->free, [&]() PELK_REQUIRES(gSettleMutex) { return !turn_->taken; });
    turn_->taken = true;
  }
  ~FileWork() {
    {
      LockGuard lock(gSettleMutex);
      turn_->taken = false;
    }
    turn_->free.notify_one();
  }
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

 private:
  Turn* turn_ = nullptr;
};

std::atomic<void (*)()> gFileWorkHook{nullptr};

std::optional<std::string> home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return std::string(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::string> xdg(const char* var, const char* belowHome) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::string(v);
  if (auto h = home()) return *h + "/" + belowHome;
  return std::nullopt;
}

bool writableDirectory(const std::string& dir) {
  return Paths::ensureDirectory(dir) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

enum class Lock { held, inUse, unusable };

// The lock descriptors this process took, each stored as descriptor + 1 (0:
// a free slot).  A child forked from the process closes its copies at once:
// an flock belongs to the open file, not to one descriptor, so a worker that
// kept a copy would hold the folder after this process has ended, for as long
// as the worker lives, and the next run of the app would be refused.
std::array<std::atomic<int>, 8> gLockFds{};

constexpr const char* kLockFile = "pelk.lock";
constexpr const char* kPendingLockFile = "pelk.lock.new";

void rememberLock(int fd) {
  for (auto& slot : gLockFds) {
    int none = 0;
    if (slot.compare_exchange_strong(none, fd + 1, std::memory_order_acq_rel)) return;
  }
}

// Whether `path` (as /proc names an open file) is one of the kit's lock files.
bool isLockFile(const char* path) {
  const char* name = std::strrchr(path, '/');
  if (!name) return false;
  ++name;
  for (const char* lock : {kLockFile, kPendingLockFile}) {
    const std::size_t n = std::strlen(lock);
    if (std::strncmp(name, lock, n) == 0 && (name[n] == 0 || std::strcmp(name + n, " (deleted)") == 0)) return true;
  }
  return false;
}

// In a child forked while a thread of its parent was amid the folders' file
// work: a lock file that thread had opened and not yet remembered (or an old
// scratch folder's, locked to be removed) has a copy here, which would be a
// share in its lock.  Closes every descriptor of one of the kit's lock files
// (the child has made none yet), with calls any moment allows.
void closeLockFilesOpenAtFork() {
  const int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return;
  alignas(dirent64) char entries[4096];
  for (ssize_t n; (n = ::getdents64(fds, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      int fd = 0;
      bool number = entry->d_name[0] != 0;
      for (const char* c = entry->d_name; *c && number; ++c) {
        number = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (!number || fd == fds) continue;
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(fds, entry->d_name, target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = 0;
      if (isLockFile(target)) ::close(fd);
    }
  }
  ::close(fds);
}

// A fork made while another thread holds one of the kit's locks would leave
// the child with the lock held by a thread it does not have, and its first
// call of the kit would wait for good: the fork waits for the settlement's
// lock (never held across file work), the leaf locks a host's call may hold
// before the kit starts (platform/AtFork.h) and the registration of the
// kit's exit handlers, in that order (one handler, so that they are always
// taken in one order), and both processes go on with them free.
void takeSettlementAtFork() PELK_NO_THREAD_SAFETY_ANALYSIS {
  gSettleMutex.lock();
  AtFork::takeLeaves();
  ExitWork::holdRegistrationForFork();
}
void releaseSettlementInParent() PELK_NO_THREAD_SAFETY_ANALYSIS {
  ExitWork::releaseRegistrationAfterFork();
  AtFork::releaseLeaves();
  gSettleMutex.unlock();
}

// Runs in the child right after fork(): only close(), the look at /proc above
// and the release of the locks its forking thread took, which any moment
// allows.
void closeInheritedLocks() PELK_NO_THREAD_SAFETY_ANALYSIS {
  ExitWork::releaseRegistrationAfterFork();
  AtFork::releaseLeaves();
  const bool amidFileWork = gTurn && gTurn->taken;
  gSettleMutex.unlock();
  for (auto& slot : gLockFds) {
    const int stored = slot.exchange(0, std::memory_order_relaxed);
    if (stored > 0) ::close(stored - 1);
  }
  if (amidFileWork) closeLockFilesOpenAtFork();
}

// Registered when the library is loaded, so that every fork is seen.
[[maybe_unused]] const int gLocksAtFork =
    ::pthread_atfork(&takeSettlementAtFork, &releaseSettlementInParent, &closeInheritedLocks);

// Takes the data directory's lock for the life of the process.
Lock takeLock(const std::string& dataDir, Settled& s) {
  const std::string file = dataDir + "/" + kLockFile;
  const int fd = Paths::openPrivateFile(file, O_RDWR);
  if (fd < 0) return Lock::unusable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (error != EWOULDBLOCK) return Lock::unusable;
    std::string holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    s.place.lockFile = file;
    s.place.holder = holder.empty() ? "unknown" : holder;
    return Lock::inUse;
  }
  // The holder's process id, for the message of the one refused.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the message of a refused one lacks the id.
  }
  s.lockFd = fd;
  rememberLock(fd);
  return Lock::held;
}

// Removes the scratch folders of this app id that no live process holds:
// only folders of this user, holding a lock file nobody has locked.  A folder
// still being made has no lock file yet and is left alone.
void sweepScratchFolders(const std::string& base, const std::string& prefix, const std::string& own) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string name = it->path().filename().string();
    if (path == own || name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const int fd = ::open((path + "/" + kLockFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code removed;
      fs::remove_all(path, removed);
    }
    ::close(fd);
  }
}

constexpr std::size_t kMaxScratchId = NAME_MAX - 12;

std::string scratchBase() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
  return "/tmp";
}

// An app id from a long executable name is cut so that the folder's name
// ("pelk-<id>-XXXXXX") stays within the longest file name.
std::string scratchPrefix(const std::string& appId) { return "pelk-" + appId.substr(0, kMaxScratchId) + "-"; }

// A folder for this process alone, locked for its life like a data
// directory, so that a later process may remove it once this one has ended.
std::string scratchFolder(const std::string& appId, Settled& s) {
  std::string name = scratchBase() + "/" + scratchPrefix(appId) + "XXXXXX";
  if (!::mkdtemp(name.data())) return name;  // nothing can be made there; the files will say so
  // Locked before it takes its name, so that no sweep finds it unlocked.
  const std::string pending = name + "/" + kPendingLockFile;
  const int fd = Paths::openPrivateFile(pending, O_RDWR);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::rename(pending.c_str(), (name + "/" + kLockFile).c_str()) == 0) {
    s.lockFd = fd;
    rememberLock(fd);
  } else if (fd >= 0) {
    ::close(fd);
  }
  return name;
}

// Decides, once, where the kit's folders are, with the turn held.  Returns
// the line to print (outside every lock), if any.
std::optional<std::pair<std::string, Console::Level>> settle(Settled& s, const std::string& appId,
                                                             const std::optional<std::string>& hostDirectory) {
  const auto rootAt = [&](const std::string& root) -> Lock {
    if (!writableDirectory(root)) return Lock::unusable;
    const Lock lock = takeLock(root, s);
    if (lock != Lock::unusable) {
      s.layout.root = root;
      s.place.dataDirectory = root;
    }
    return lock;
  };
  const auto scratch = [&](Paths::Settlement why) {
    if (why == Paths::Settlement::inUse) s.wanted = s.layout;
    s.place.settlement = why;
    s.place.dataDirectory.clear();
    s.layout = Layout{scratchFolder(appId, s), {}, {}, {}};
  };
  std::optional<std::string> tried;
  if (hostDirectory) {
    // The host's own choice is not replaced by a guess of ours.
    const Lock lock = rootAt(*hostDirectory);
    if (lock == Lock::held) return std::nullopt;
    if (lock == Lock::inUse) {
      scratch(Paths::Settlement::inUse);
      return std::nullopt;
    }
    tried = *hostDirectory;
  } else {
    const auto config = xdg("XDG_CONFIG_HOME", ".config");
    const auto data = xdg("XDG_DATA_HOME", ".local/share");
    if (config && data) {
      const std::string dataDir = *data + "/" + appId;
      const std::string configDir = *config + "/" + appId;
      if (writableDirectory(dataDir) && writableDirectory(configDir)) {
        const Lock lock = takeLock(dataDir, s);
        const auto cache = xdg("XDG_CACHE_HOME", ".cache");
        const Layout layout{std::nullopt, configDir, (cache ? *cache : *data) + "/" + appId, dataDir};
        if (lock == Lock::inUse) {
          s.layout = layout;
          scratch(Paths::Settlement::inUse);
          return std::nullopt;
        }
        if (lock == Lock::held) {
          s.layout = layout;
          s.place.dataDirectory = dataDir;
          return std::nullopt;
        }
      }
    }
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state == '/') {
      // systemd lists several folders separated by colons: the first is ours.
      std::string first(state);
      first = first.substr(0, first.find(':'));
      const Lock lock = rootAt(first + "/" + appId);
      if (lock == Lock::held) {
        return std::make_pair("pelk: no writable home folder; the kit keeps its files in " + first + "/" + appId,
                              Console::Level::Info);
      }
      if (lock == Lock::inUse) {
        scratch(Paths::Settlement::inUse);
        return std::nullopt;
      }
    }
  }
  scratch(Paths::Settlement::nothingWritable);
  std::string line = "pelk: no writable folder for the kit's settings and stores (";
  line += tried ? "the data directory " + *tried + " cannot be written"
                : std::string("neither HOME, the XDG_*_HOME variables nor STATE_DIRECTORY lead to one");
  line += "); they are kept in " + *s.layout.root + " for this run only: name a data directory before start-up";
  return std::make_pair(line, Console::Level::Error);
}

const Settled& settled() {
  const pid_t self = ::getpid();
  if (auto* s = gSettledFast.load(std::memory_order_acquire); s && s->pid == self) return *s;
  std::optional<std::pair<std::string, Console::Level>> line;
  Settled* fresh = nullptr;
  {
    const FileWork turn;
    std::optional<std::string> hostDirectory;
    {
      LockGuard lock(gSettleMutex);
      if (gSettled && gSettled->pid == self) return *gSettled;
      // The settlement of the process this one was forked from: its lock's
      // descriptor was closed in this process at the fork, which leaves the
      // lock with that process while it lives and frees it once it has ended.
      fresh = new Settled();
      fresh->pid = self;
      fresh->replaced = gSettled;
      hostDirectory = gHostDirectory;
    }
    // The turn keeps the app id and the host's directory as they are.
    const std::string appId = AppInfo::bundleId();
    line = settle(*fresh, appId, hostDirectory);
    if (auto* hook = gFileWorkHook.load(std::memory_order_acquire)) hook();
    // Every run of the app id removes the scratch folders whose run has
    // ended, also a run that needs none itself: a second process refused
    // while the first lived leaves one behind.
    sweepScratchFolders(scratchBase(), scratchPrefix(appId), fresh->layout.root.value_or(""));
    LockGuard lock(gSettleMutex);
    gSettled = fresh;
    gSettledFast.store(fresh, std::memory_order_release);
  }
  if (line) Console::print(line->first, line->second);
  return *fresh;
}

enum class Folder { documents, appSupport, caches, preferences };

std::string resolve(Folder folder) {
  std::optional<std::string> root;
  {
    LockGuard lock(gMutex);
    root = gRoot;
  }
  if (!root) {
    const Layout& layout = settled().layout;
    if (layout.root) {
      root = layout.root;
    } else {
      std::string dir;
      switch (folder) {
        case Folder::documents:
          dir = layout.data + "/Documents";
          break;
        case Folder::appSupport:
          dir = layout.data + "/Application Support";
          break;
        case Folder::caches:
          dir = layout.cache;
          break;
        case Folder::preferences:
          dir = layout.config;
          break;
      }
      Paths::ensureDirectory(dir);
      return dir;
    }
  }
  static const char* const kBelowRoot[] = {"Documents", "Application Support", "Caches", "Preferences"};
  std::string dir = *root + "/" + kBelowRoot[static_cast<int>(folder)];
  Paths::ensureDirectory(dir);
  return dir;
}

}  // namespace

std::string Paths::documents() { return resolve(Folder::documents); }

std::string Paths::appSupport() { return resolve(Folder::appSupport); }

std::string Paths::caches() { return resolve(Folder::caches); }

std::string Paths::preferences() { return resolve(Folder::preferences); }

void Paths::setRoot(std::optional<std::string> root) {
  LockGuard lock(gMutex);
  gRoot = std::move(root);
}

std::optional<std::string> Paths::root() {
  LockGuard lock(gMutex);
  return gRoot;
}

Paths::Place Paths::place() {
  if (!gFrozen.load(std::memory_order_acquire)) {
    // After a naming under way.
    const FileWork turn;
    gFrozen.store(true, std::memory_order_release);
  }
  if (auto root = Paths::root()) return Place{Settlement::own, *root, {}, {}};
  return settled().place;
}

Paths::Place Paths::placeForStartUp() {
  Place now = place();
  if (now.settlement != Settlement::inUse || root()) return now;
  const FileWork turn;
  const Settled* current = nullptr;
  {
    LockGuard lock(gSettleMutex);
    current = gSettled;
  }
  // A settlement is never changed once made, and only the turn replaces it.
  if (!current || current->pid != ::getpid() || current->place.settlement != Settlement::inUse) {
    return current ? current->place : now;
  }
  const std::string dir = current->wanted.root ? *current->wanted.root : current->wanted.data;
  auto fresh = std::make_unique<Settled>();
  fresh->pid = current->pid;
  if (takeLock(dir, *fresh) != Lock::held) {
    // Still held, maybe by another process than at the settlement.
    if (!fresh->place.holder.empty()) now.holder = fresh->place.holder;
    return now;
  }
  fresh->layout = current->wanted;
  fresh->place.dataDirectory = dir;
  fresh->replaced = current;
  // The scratch folder keeps its lock for the process: files opened there
  // before stay private to it, and a later run removes the folder.
  LockGuard lock(gSettleMutex);
  gSettled = fresh.release();
  gSettledFast.store(gSettled, std::memory_order_release);
  return gSettled->place;
}

bool Paths::unlessSettled(const std::function<void()>& change) {
  const FileWork turn;
  {
    LockGuard lock(gSettleMutex);
    if (gSettled || gFrozen.load(std::memory_order_acquire)) return false;
  }
  change();
  return true;
}

void Paths::setHostDirectory(std::optional<std::string> dir) {
  LockGuard lock(gSettleMutex);
  gHostDirectory = std::move(dir);
}

void Paths::duringFileWorkForTesting(void (*hook)()) { gFileWorkHook.store(hook, std::memory_order_release); }

std::string Paths::unusableDirectory(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return "not an absolute path";
  // Room for the longest name the kit puts below it.
  if (dir.size() > 3800) return "longer than 3800 bytes";
  for (const char c : dir) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
  }
  if (!ensureDirectory(dir)) return "cannot be made a directory";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return "cannot be written";
  return {};
}

bool Paths::ensureDirectory(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  std::filesystem::path p(path);
  if (p.has_parent_path() && p.parent_path() != p) ensureDirectory(p.parent_path().string());
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return std::filesystem::is_directory(path, ec);
}

bool Paths::ensurePrivateFile(const std::string& path, bool create) {
  const int fd = openPrivateFile(path, O_RDWR, create);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int Paths::openPrivateFile(const std::string& path, int flags, bool create) {
  // Without blocking: opening a pipe nobody reads would wait for a reader,
  // and anything but a regular file is refused below anyway.  The flag is
  // taken off again for the file.
  const int base = (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  // Twice at most: a file removed between the two opens below is made afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool created = false;
    int fd = -1;
    if (create) {
      fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        created = true;
      } else if (errno != EEXIST) {
        return -1;
      }
    }
    if (fd < 0) fd = ::open(path.c_str(), base);
    if (fd < 0) {
      if (create && errno == ENOENT) continue;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
      ::close(fd);
      return -1;
    }
    // A file made here is 0600 whatever the umask took from it (a umask that
    // takes the owner's write leaves a file nobody may write the next time);
    // one found keeps the owner's permissions and loses everybody else's.
    const mode_t wanted = created ? 0600 : (st.st_mode & 0700);
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

}  // namespace pelk::platform

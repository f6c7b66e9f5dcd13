// Returns from main right after tasks on the kit's main queue and on a serial
// queue used OpenSSL (random bytes and a digest, as the kit's ids and hashes
// do), in a process where OpenSSL's own exit clean-up was registered before
// the kit was loaded (as a library that starts OpenSSL at its load does).  A
// thread that used OpenSSL releases OpenSSL's state of that thread as it ends,
// taking locks that clean-up frees, so the kit's threads must have ended
// before it runs.  A thread slow to end (here: one with a thread-local of its
// own to destroy) shows the fault every time.

#include <dirent.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "support/OpenSslAtLoad.h"

using namespace pelk;
using namespace std::chrono_literals;

__attribute__((constructor(101))) static void startOpenSslBeforeTheKit() { test::startOpenSslAsALibraryAtLoad(); }

namespace {

int kitThreads() {
  int n = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("pelk-", 0) == 0) ++n;
    }
    ::closedir(tasks);
  }
  return n;
}

// Runs in OpenSSL's clean-up, before it frees anything: never when nothing
// registered that clean-up.
void atOpenSslCleanUp() {
  std::printf("kit threads at OpenSSL's clean-up: %d\n", kitThreads());
  std::fflush(stdout);
}

struct SlowToEnd {
  bool used = false;
  ~SlowToEnd() {
    if (used) std::this_thread::sleep_for(300ms);
  }
};
thread_local SlowToEnd slowToEnd;

void useCrypto() {
  slowToEnd.used = true;
  const auto id = platform::Crypto::uuidString(platform::Crypto::randomUuid());
  if (platform::Crypto::sha512Hex(id).empty()) std::puts("no digest");
}

}  // namespace

int main() {
  OPENSSL_atexit(atOpenSslCleanUp);
  // Kept for the whole process, as the kit keeps its own queues.
  static auto* serial = new std::shared_ptr<platform::Queue>(platform::Dispatch::makeSerial("exit.crypto"));
  platform::Dispatch::main().sync(useCrypto);
  (*serial)->sync(useCrypto);
  return 0;
}

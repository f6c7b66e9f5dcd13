// A host that exits while positions the store refused are held in memory:
// the exit stores them when the store takes writes by then, and otherwise
// says on the console how many are lost.  A second process (this program,
// running only the host below) holds them and exits.

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "foundation/TokenManager.h"
#include "storage/MQTTDataStorageManager.h"
#include "support/FixBuilder.h"
#include "support/KitFixture.h"
#include "support/SelfProcess.h"
#include "support/TestEnvironment.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRootVar = "PELK_HELD_HOST_ROOT";
constexpr const char* kFreedVar = "PELK_HELD_HOST_FREED";

class HeldPositionsAtExitTest : public SettingsTest {};

TEST_F(HeldPositionsAtExitTest, AnExitStoresThemOrSaysHowManyAreLost) {
  struct Case {
    const char* name;
    bool freedBeforeExit;
    std::size_t stored;
    bool lostLine;
  };
  for (const Case& c : {Case{"the disk still full", false, 0, true}, Case{"the disk freed", true, 3, false}}) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.file(std::string("host-") + (c.freedBeforeExit ? "freed" : "full"));
    const std::string log = root + ".log";
    const pid_t pid = spawnSelf(
        {.test = "HeldAtExitHost.HoldsThreeAndExits",
         .env = {std::string(kRootVar) + "=" + root, std::string(kFreedVar) + "=" + (c.freedBeforeExit ? "1" : "0")},
         .stdoutTo = log,
         .stderrToo = true});
    ASSERT_GT(pid, 0);
    const auto end = waitForEnd(pid, 60s);
    const std::string output = readFile(log);
    ASSERT_TRUE(end.inTime && end.passed()) << "status " << end.status << "\n" << output;
    ASSERT_NE(output.find("held: 3\n"), std::string::npos) << output;
    const auto at = output.find("store: ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string path = output.substr(at + 7, output.find('\n', at) - at - 7);
    EXPECT_EQ(output.find("3 positions the offline buffer ") != std::string::npos &&
                  output.find(" refused are lost at exit") != std::string::npos,
              c.lostLine)
        << output;
    SQLite::Database store(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(static_cast<std::size_t>(store.execAndGet("SELECT count(*) FROM MqttLocationData").getInt64()), c.stored);
  }
}

// The host process of the test above; skipped in an ordinary run.  Its store
// refuses inserts as a full disk does; three positions are held, the refusal
// is lifted or not, and the process ends as returning from main does.
TEST(HeldAtExitHost, HoldsThreeAndExits) {
  const char* root = std::getenv(kRootVar);
  const char* freed = std::getenv(kFreedVar);
  if (!root || !freed) GTEST_SKIP() << "runs only as the host process of another test";
  startHostIn(root);
  storePublishingUser();
  auto& buffer = MQTTDataStorageManager::shared();
  const auto refuse = [&](bool on) {
    ASSERT_TRUE(buffer.context()->write([on](SQLite::Database& db) {
      db.exec(on ? "CREATE TRIGGER full_disk BEFORE INSERT ON MqttLocationData "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                 : "DROP TRIGGER full_disk");
    }));
  };
  refuse(true);
  for (int i = 0; i < 3; ++i) {
    buffer.keepLocationData({FixBuilder(52.5 + i * 0.001, 13.4).accuracy(5), "M", false, 0});
  }
  std::printf("held: %zu\nstore: %s\n", buffer.heldCount(), buffer.context()->path().c_str());
  std::fflush(stdout);
  if (std::string(freed) == "1") refuse(false);
  std::exit(0);
}

}  // namespace
}  // namespace pelk::test

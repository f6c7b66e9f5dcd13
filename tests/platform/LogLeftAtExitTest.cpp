#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/Database.h"
#include "support/SelfProcess.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"
#include "support/WalCommits.h"

namespace pelk::test {
namespace {

using namespace std::chrono_literals;
using platform::Database;

constexpr const char* kPathVar = "PELK_LOG_AT_EXIT_PATH";

void prepare(SQLite::Database& db) { db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v BLOB)"); }

// A run that wrote a file busily and exited within the idle delay leaves its
// log at working size (megabytes).  The next run that only reads that file
// (a trip store with no trip, a buffer while online) is an idle kit: its log
// is cut to little once the file has been idle for the delay, as it would
// have been had the earlier run stayed.
TEST(LogLeftAtExit, AFileOnlyReadByTheNextRunHasItsLogCutOnceIdle) {
  TempDir dir;
  const std::string path = dir.file("x.sqlite");
  const pid_t writer =
      spawnSelf({.test = "LogLeftAtExitWriter.WritesAndExits", .env = {std::string(kPathVar) + "=" + path}});
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(waitForEnd(writer, 60s).passed());
  const auto logSize = [&] { return walBytes(path); };
  ASSERT_GT(logSize(), 1024 * 1024) << "the writer's exit left its log";
  IdleLogTrimRestored restore;
  Database::setIdleLogTrimDelay(200ms);
  auto db = Database::atPath(path, prepare);
  std::int64_t rows = 0;
  ASSERT_TRUE(db->read([&](SQLite::Database& c) { rows = c.execAndGet("SELECT count(*) FROM t").getInt64(); }));
  EXPECT_EQ(rows, 1000);
  EXPECT_TRUE(waitFor([&] { return logSize() < 512 * 1024; }, 10s)) << "log " << logSize() << " bytes";
}

// The writer of the test above: a thousand commits, then the process ends as
// returning from main does.
TEST(LogLeftAtExitWriter, WritesAndExits) {
  const char* path = std::getenv(kPathVar);
  if (!path) GTEST_SKIP() << "runs only as the writer process of another test";
  auto db = Database::atPath(path, prepare);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(db->write([](SQLite::Database& c) { c.exec("INSERT INTO t (v) VALUES (zeroblob(3000))"); }));
  }
  std::exit(0);
}

}  // namespace
}  // namespace pelk::test

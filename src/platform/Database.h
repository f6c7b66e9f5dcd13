#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/ThreadSafety.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace pelk::platform {

// One SQLite file of the app: one connection and one lock per file in the
// process, write-ahead logging, foreign keys enforced.  Every read() or write()
// is one transaction: it commits when the body returns and rolls back when the
// body throws (readOne() runs one statement, its own transaction).  A nested call (from inside a body, same thread) runs as a
// savepoint of the outer transaction.
//
// A file that cannot be opened does not throw: the operation answers an
// unavailable outcome and the next operation tries to open it again.  A file
// that is not a database, is corrupt or holds tables of another shape is moved
// aside next to itself (moveAside) with a console line, and a fresh file is
// started.  Damage is looked for when the file is opened (every table is read)
// and whenever an operation meets it later; the operation that meets it fails.
// A file deleted, moved or replaced while open is noticed at the next operation,
// which then runs on the file now at the path.  A file that can only be read
// (a read-only file of an earlier run) still answers reads; writes to it fail.
//
// The file and its -wal and -shm are private to the owner (mode 0600).
//
// The -wal grows to about 4 MB between the checkpoints SQLite makes on its
// own and keeps that size while the file is written: SQLite writes it again
// from its start after a checkpoint, into blocks the file already has.  Once
// no write has come for idleLogTrimDelay() (kIdleLogTrim unless set), a
// checkpoint folds it into the file and cuts it to nothing, so a file that
// was busy once does not keep a log of that size for good.  A log found when
// the file is opened (an earlier run's, left at its exit) counts as written
// at the open: it is cut once idle too, even in a run that only reads.  (Cutting it back
// at every restart instead would make each later commit grow the file again,
// and a commit that grows it syncs its new size too: twice the cost.)
//
// Rows are never cached: every read goes to the file (a caller that keeps
// rows in memory asks mark() and unchangedSince() whether they still hold).
// Prepared statements are (see statement()): they belong to the connection and go with it
// whenever it is dropped.  Safe to use from any thread; the lock is held for the duration
// of a body, so bodies must not call out to code that may wait for another
// thread using the same file.
class Database {
 public:
  using Body = std::function<void(SQLite::Database&)>;

  // Thrown by a `prepare` (or a body) that finds the file's content unusable,
  // e.g. a table of another shape: the file is then treated as damaged.
  struct DamagedFile : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // A statement handed out by statement(): reset with its bindings cleared
  // when handed out, and reset again when the handle goes, so that no
  // statement keeps the file's read lock between operations.  Must not
  // outlive the body it was taken in.
  class Statement {
   public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();
    SQLite::Statement& operator*() const { return *statement_; }
    SQLite::Statement* operator->() const { return statement_; }

   private:
    friend class Database;
    Statement(SQLite::Statement* kept, bool* inUse);
    explicit Statement(std::unique_ptr<SQLite::Statement> own);
    SQLite::Statement* statement_ = nullptr;
    bool* inUse_ = nullptr;  // the kept statement's flag; null for one made for this use only
    std::unique_ptr<SQLite::Statement> own_;
  };

  // How long a file goes without a write before its -wal is cut to nothing.
  // Longer than SettingsSuite::kLazyDelay, so that a settings file written
  // every lazy round while the kit tracks keeps its log's working size.
  static constexpr std::chrono::milliseconds kIdleLogTrim{45000};
  // For every file of the process, from the next write or open on (tests).
  static void setIdleLogTrimDelay(std::chrono::milliseconds delay);
  static std::chrono::milliseconds idleLogTrimDelay();

  struct Outcome {
    bool ok = false;
    // True when the file could not be opened and the body never ran.
    bool unavailable = false;
    std::string error;
    explicit operator bool() const { return ok; }
  };

  // The object for `path` shared by every holder in the process (the first
  // caller's `prepare` is the one kept).  `prepare` runs in a transaction each
  // time the file is opened, to create or upgrade tables and indexes; when it
  // throws, the open fails.  Nothing is opened here.
  static std::shared_ptr<Database> atPath(const std::string& path, Body prepare);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // BEGIN IMMEDIATE: takes the file's write lock at the start.
  Outcome write(const Body& body);
  // A deferred transaction: one consistent snapshot for the whole body.
  Outcome read(const Body& body);
  // A read whose body runs a single statement, which is then its own
  // transaction: it spares the BEGIN and COMMIT around it.  A body that runs
  // more than one would see a snapshot per statement; use read() for that.
  // Nested in another operation, it is a read() of that transaction.
  Outcome readOne(const Body& body);

  // The statement for `sql` on the current connection, prepared the first
  // time it is asked for and kept until the connection is dropped (closed,
  // damaged, moved or replaced, or a fault of the file).  For use inside a
  // body only (std::logic_error otherwise).  A text whose kept statement is
  // already in use by an enclosing body gets one prepared for this use alone.
  Statement statement(const std::string& sql);

  // A note of what the file holds, taken without a transaction: the header
  // of the log's index, which every commit to the file rewrites, whichever
  // connection of whichever process makes it (SQLite keeps that index in
  // memory shared by all of them).  Reading it takes no lock and no system
  // call.
  struct Mark {
    std::uint64_t connection = 0;
    std::array<std::uint32_t, 12> header{};
    bool operator==(const Mark&) const = default;
  };
  // The mark now.  None while the file is not open, when the connection has
  // no shared log index (a file that can only be read) or while a commit is
  // rewriting the header.  Taken before a transaction reads the file, it is
  // never newer than what that transaction sees.
  std::optional<Mark> mark();
  // Whether nothing was committed to the file since `mark` was taken, on
  // this connection, and the file is still the one at the path: not deleted,
  // moved or replaced (SQLite's own check of the path, one stat).  False when
  // in doubt; the next operation then finds out what changed.
  bool unchangedSince(const Mark& mark);

  // Changes whenever a new connection is opened.  What a body learned about
  // the file under one number (PRAGMA data_version, say) does not hold under
  // another: the file may have been replaced in between.
  std::uint64_t connectionSerial();

  // Opens the file now unless open; unavailable (with the cause) when it
  // cannot be opened.
  Outcome open();
  bool isOpen();
  // Drops the connection; the next operation opens the file again.
  void close();

  const std::string& path() const { return path_; }

  // The one recovery of a damaged SQLite file, shared by every file of the
  // kit: renames `path` to "<path>.corrupt-<seconds since 1970>" (a suffix
  // keeps earlier ones), takes its -wal along - it may hold the last committed
  // transactions, so it is never deleted - removes its -shm (rebuilt from the
  // -wal) and prints one console line.  Answers the new name, or "" (with a
  // console line) when the file could not be moved.
  static std::string moveAside(const std::string& path, const std::string& why);

 private:
  Database(std::string path, Body prepare);
  bool ensureOpen(std::string* error) PELK_REQUIRES(mutex_);
  void openOrRecover() PELK_REQUIRES(mutex_);
  std::unique_ptr<SQLite::Database> openOnce();
  void checkFile(SQLite::Database& db, bool readOnly);
  void recoverFromDamage(const std::string& why) PELK_REQUIRES(mutex_);
  bool fileHasMoved() PELK_REQUIRES(mutex_);
  void setAsideOldLog() PELK_REQUIRES(mutex_);
  Outcome run(const Body& body, const std::string& begin);
  // After a committed write, or an open that finds a log: a trim of the log
  // once the file has been idle for idleLogTrimDelay(), unless one is due sooner.
  void noteWrite() PELK_REQUIRES(mutex_);
  void scheduleTrim(std::chrono::steady_clock::time_point at) PELK_REQUIRES(mutex_);
  void trimLogIfIdle(std::uint64_t ticket);
  Statement kept(const std::string& sql) PELK_REQUIRES(mutex_);
  void execKept(const std::string& sql) PELK_REQUIRES(mutex_);
  // Finalises the kept statements, then closes the connection.
  void dropConnection() PELK_REQUIRES(mutex_);

  struct Kept {
    std::unique_ptr<SQLite::Statement> statement;
    bool inUse = false;
  };
  // Texts built from data must not fill the cache: past this many, statements
  // are prepared for one use.
  static constexpr std::size_t kMaxKept = 64;

  const std::string path_;
  const Body prepare_;
  // Lock order: after the settings suite's lock, before the leaves; a body runs under it (platform/LockOrder.h).
  platform::RecursiveMutex mutex_;
  std::unique_ptr<SQLite::Database> db_ PELK_GUARDED_BY(mutex_);
  // Declared after db_: destroyed (finalised) before the connection closes.
  std::unordered_map<std::string, Kept> kept_ PELK_GUARDED_BY(mutex_);
  std::uint64_t connectionSerial_ PELK_GUARDED_BY(mutex_) = 0;
  // The connection's log index, as SQLite maps it (see mark()); null when it
  // has none.  Valid while the connection is.
  const volatile std::uint32_t* logIndex_ PELK_GUARDED_BY(mutex_) = nullptr;
  // Device and inode of the -wal the connection opened with: the file's own log.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> logId_ PELK_GUARDED_BY(mutex_);
  int depth_ PELK_GUARDED_BY(mutex_) = 0;
  // Set when an operation of the current outer transaction met damage.
  bool damaged_ PELK_GUARDED_BY(mutex_) = false;
  std::string damage_ PELK_GUARDED_BY(mutex_);
  std::weak_ptr<Database> self_;  // set once by atPath, before the object is shared
  // The last committed write, and the trim waiting on the global queue: only
  // the task holding the current ticket acts.
  std::chrono::steady_clock::time_point lastWrite_ PELK_GUARDED_BY(mutex_);
  std::optional<std::chrono::steady_clock::time_point> trimAt_ PELK_GUARDED_BY(mutex_);
  std::uint64_t trimTicket_ PELK_GUARDED_BY(mutex_) = 0;
  int trimTries_ PELK_GUARDED_BY(mutex_) = 0;  // trims that met a busy file since the last write
};

}  // namespace pelk::platform

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Console.h"
#include "platform/ThreadSafety.h"
#include "storage/LocalEntities.h"

namespace pelk {

class MQTTDataStorageManager;

// Buffered positions back on the wire, in pages of rows, each page one JSON
// array; and the message one row would make on its own.
class MqttOfflineLocationUtils {
 public:
  // The most a page's message (its JSON text) holds.  Common cloud brokers
  // refuse larger messages, and one that acknowledges and drops what is over
  // its limit cannot be told from one that took it: a broker must take
  // messages of this size.
  static constexpr std::size_t kMaxPageBytes = 128 * 1024;

  static MqttOfflineLocationUtils& sharedInstance();

  // The single-row message under the publish switches.
  nlohmann::json offlineLocationParameter(const MqttLocationData& row);

  struct PageOutcome {
    // How many of the given rows, from the first, this page dealt with: sent
    // (or tried), removed, or passed over; the others are for the next page.
    std::size_t looked = 0;
    // How many of those left the buffer: those removed, plus the sent ones
    // once acknowledged.
    std::size_t left = 0;
    // The page was handed over and the connection went before the broker
    // acknowledged it.
    bool connectionLost = false;
    // A page was made and not acknowledged (not handed over, not answered
    // in time, or the connection lost): its rows stay.
    bool notAcknowledged = false;
  };

  // Where a row stands in the order of delivery: the store's rows by their
  // key, then those held in memory by their number
  // (MQTTDataStorageManager::HeldPage).
  struct Rank {
    bool held = false;
    std::int64_t number = 0;
    bool operator==(const Rank&) const = default;
  };

  // Where the rows of a page are buffered: the store, or memory while the
  // store refuses them.  It ranks them, names them on the console and takes
  // away those that leave.  A row that cannot go stays where it is, passed
  // over for the rest of the run: later pages are read past it.
  class RowSource {
   public:
    // `rowName`: how a console line names one of its rows ("buffered
    // position"); `removedLevel`: the level of the line that says one was
    // removed unsent.
    RowSource(std::string rowName, platform::Console::Level removedLevel)
        : rowName_(std::move(rowName)), removedLevel_(removedLevel) {}
    virtual ~RowSource() = default;
    // The rows at these places of the page's rows leave for good: the
    // broker acknowledged them, or they can never be sent.  Answers how many
    // left.
    virtual std::size_t leave(const std::vector<std::size_t>& places) = 0;
    // The rank of the row at this place of the page's rows.
    virtual Rank rankOf(std::size_t place) const = 0;

    const std::string& rowName() const { return rowName_; }
    platform::Console::Level removedLevel() const { return removedLevel_; }

   private:
    std::string rowName_;
    platform::Console::Level removedLevel_;
  };

  // Publishes the next page of the store's rows (from fetchDeviceData, in
  // their order) as sendPage (below) says; the rows that leave are deleted
  // from the replay's buffer.
  PageOutcome locationDataBatch(const std::vector<MqttLocationData>& rows);

  // Sends the positions the store refuses from memory, in pages as sendPage
  // (below) says, while connected, allowed and signed in; they leave memory
  // once acknowledged, and the pages read past those that stay.  True when
  // the store took them again instead: they are behind its rows now, for the
  // replay's next round.
  bool replayHeld(MQTTDataStorageManager& buffer);

  // Forgets the pacing and the positions passed over (tests).
  void resetForTesting();

 private:
  // A row of the buffer: its rank, and its location id in case the store's
  // key is used again after the buffer was emptied.
  struct RowKey {
    Rank rank;
    std::optional<std::string> locationId;
    bool operator==(const RowKey&) const = default;
  };

  // Publishes the next page of `rows` (the source's, in its order) as one
  // pretty-printed JSON array (every stored attribute of each row, in page
  // order) on the topic of the user signed in now, and lets the source take
  // exactly its rows away once the broker acknowledged it.  A page holds as
  // many of the rows as its text allows within kMaxPageBytes.  A row that
  // can never be sent (taken for another user than the one signed in, or not
  // writable as JSON) leaves with a console line and the rest goes without
  // it.  While nobody is signed in the rows are neither sent nor touched.
  //
  // Nor can a single position whose message alone is over kMaxPageBytes go:
  // it is passed over for the rest of the run (RowSource) and reported once
  // (console line at Error level and onError, QB500 "Server error").  Pages
  // are paced too, the store's and memory's alike, each with a page size of
  // its own: a page whose publish ended in a lost connection twice in a row
  // (each time on a connection that had come up and took it) is sent in
  // halves, down to single positions; pages are full again once its rows are
  // through.  The store's rows go ahead of memory's at every connection, and
  // one that stays there (its delete refused) must not make memory's pages
  // full again before the position that ends the connection is alone.  A
  // single position that still ends the connection twice in a row is passed
  // over and reported in the same way.  The count is the page's (its first
  // row's): an attempt that is acknowledged or not answered in time ends it,
  // so an outage that takes a page once costs nothing, and twice in a row
  // smaller pages.
  PageOutcome sendPage(const std::vector<MqttLocationData>& rows, RowSource& source);

  // The row was passed over for the rest of the run.
  bool passedOver(const RowKey& row) const PELK_REQUIRES(mutex_);
  // The pacing of the store's rows, or of those held in memory.
  struct Pacing {
    // Rows per page: MQTTDataStorageManager::kPageSize, or less while the
    // rows of a page the broker would not take go in halves.
    std::size_t pageRows;
    // Pages are full again once a page ending at or after this row went, or
    // once the first row of a page lies after it.
    std::int64_t halvedUpTo = 0;
  };
  Pacing& pacingOf(const Rank& rank) PELK_REQUIRES(mutex_) { return rank.held ? held_ : stored_; }
  // True when a page starting (or, acknowledged, ending) at `rank` is past
  // the rows of its road's page that went in halves.
  bool pastHalved(const Rank& rank, bool orAt) const PELK_REQUIRES(mutex_);
  // Counts the end of a page of `rows` rows from `first` to `last` that was
  // handed over: acknowledged, lost with the connection, or neither (not
  // answered in time).  True when its single row is now passed over.
  bool noteOutcome(const RowKey& first, const Rank& last, std::size_t rows, bool acknowledged, bool lost);
  // Console line and onError for a row passed over for the rest of the run.
  static void reportPassedOver(const MqttLocationData& row, const RowSource& source, const std::string& why);

  // A leaf (platform/LockOrder.h): nothing is taken or called under it.
  mutable platform::Mutex mutex_;
  Pacing stored_ PELK_GUARDED_BY(mutex_);
  Pacing held_ PELK_GUARDED_BY(mutex_);
  // The first row of the page whose publish last ended in a lost
  // connection, and how often in a row it did.
  std::optional<RowKey> lostStart_ PELK_GUARDED_BY(mutex_);
  int lostTimes_ PELK_GUARDED_BY(mutex_) = 0;
  std::vector<RowKey> passedOver_ PELK_GUARDED_BY(mutex_);

  MqttOfflineLocationUtils();
};

}  // namespace pelk

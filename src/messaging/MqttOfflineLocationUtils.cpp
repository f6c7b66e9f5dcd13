#include "messaging/MqttOfflineLocationUtils.h"

#include <algorithm>
#include <string>

#include "device/AppUtili.h"
#include "foundation/LoggerManager.h"
#include "foundation/StringExtensions.h"
#include "foundation/TokenManager.h"
#include "foundation/VuvivaZuvovo.h"
#include "messaging/MQTTManager.h"
#include "messaging/MessagingLinks.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "storage/MQTTDataStorageManager.h"

namespace pelk {

namespace {

// The least a row's object takes in a page's pretty-printed text: each member
// on a line of its own, indented, its key and any text quoted (escaping only
// adds to that, and any other value takes a character at least).
std::size_t leastPageBytes(const nlohmann::json& row) {
  std::size_t bytes = 5;  // indent, braces and the line's end
  for (const auto& [key, value] : row.items()) {
    bytes += key.size() + 9;  // indent, quotes, ": ", line end
    bytes += value.is_string() ? value.get_ref<const std::string&>().size() + 2 : 1;
  }
  return bytes;
}

}  // namespace

MqttOfflineLocationUtils& MqttOfflineLocationUtils::sharedInstance() {
  static auto* instance = new MqttOfflineLocationUtils();
  return *instance;
}

MqttOfflineLocationUtils::MqttOfflineLocationUtils()
    : stored_{MQTTDataStorageManager::kPageSize}, held_{MQTTDataStorageManager::kPageSize} {}

void MqttOfflineLocationUtils::resetForTesting() {
  platform::LockGuard lock(mutex_);
  stored_ = held_ = {MQTTDataStorageManager::kPageSize};
  lostStart_.reset();
  lostTimes_ = 0;
  passedOver_.clear();
}

bool MqttOfflineLocationUtils::passedOver(const RowKey& row) const {
  return std::any_of(passedOver_.begin(), passedOver_.end(), [&](const RowKey& over) {
    // A held position passed over stays so once the store takes it, where
    // its location id names it.
    return over == row || (over.rank.held && !row.rank.held && over.locationId && over.locationId == row.locationId);
  });
}

bool MqttOfflineLocationUtils::pastHalved(const Rank& rank, bool orAt) const {
  // Each road has its own: a stored row is no sign that the held rows that
  // went in halves are through (one whose delete is refused goes ahead of
  // them at every connection), and held rows that the store took are paced
  // afresh there.
  const std::int64_t upTo = (rank.held ? held_ : stored_).halvedUpTo;
  return orAt ? rank.number >= upTo : rank.number > upTo;
}

bool MqttOfflineLocationUtils::noteOutcome(const RowKey& first, const Rank& last, std::size_t rows, bool acknowledged,
                                           bool lost) {
  platform::LockGuard lock(mutex_);
  if (!lost) {
    // Acknowledged, or not answered in time (a broker that froze rather than
    // one that closes on the message): not in a row any more.
    if (lostStart_ == first) {
      lostStart_.reset();
      lostTimes_ = 0;
    }
    if (acknowledged && pastHalved(last, true)) pacingOf(last).pageRows = MQTTDataStorageManager::kPageSize;
    return false;
  }
  // Only the same page, tried again first on the next connection, counts
  // on: an outage that takes one page and then another costs nothing.
  if (lostStart_ != first) {
    lostStart_ = first;
    lostTimes_ = 0;
  }
  if (++lostTimes_ < 2) return false;
  lostTimes_ = 0;  // each half has its two tries
  if (rows > 1) {
    // A half of a half still ends where the first page that was halved did.
    auto& pacing = pacingOf(last);
    const bool halved = pacing.pageRows < static_cast<std::size_t>(MQTTDataStorageManager::kPageSize);
    if (!halved || pastHalved(last, false)) pacing.halvedUpTo = last.number;
    pacing.pageRows = std::max<std::size_t>(1, rows / 2);
    return false;
  }
  lostStart_.reset();
  passedOver_.push_back(first);
  return true;
}

void MqttOfflineLocationUtils::reportPassedOver(const MqttLocationData& row, const RowSource& source,
                                                const std::string& why) {
  platform::Console::print("pelk: " + source.rowName() + " " + row.location_id.value_or("(no id)") +
                               " not sent: " + why + "; it stays in the buffer and is not sent again in this run",
                           platform::Console::Level::Error);
  // The host's handler runs on the main queue, as its other errors of no
  // call do, not on the replay's thread.
  platform::Dispatch::main().async(
      [] { messaging::links::didFail(PelkError(ErrorCode::QB500, VuvivaZuvovo::ERROR_SERVER)); });
}

namespace {

using Rank = MqttOfflineLocationUtils::Rank;

// The store's rows: those that leave are deleted from it.
class StoredRows final : public MqttOfflineLocationUtils::RowSource {
 public:
  StoredRows(MQTTDataStorageManager& buffer, const std::vector<MqttLocationData>& rows)
      : RowSource("buffered position", platform::Console::Level::Info), buffer_(buffer), rows_(rows) {}
  std::size_t leave(const std::vector<std::size_t>& places) override {
    std::vector<MqttLocationData> gone;
    gone.reserve(places.size());
    for (auto i : places) gone.push_back(rows_[i]);
    return buffer_.deleteBatchEntity(gone) ? gone.size() : 0;
  }
  Rank rankOf(std::size_t place) const override { return {false, rows_[place].objectID}; }

 private:
  MQTTDataStorageManager& buffer_;
  const std::vector<MqttLocationData>& rows_;
};

// A page of the positions held in memory: those that leave are noted, and
// the buffer forgets them when the page is done.  A removal is said at Error
// level, as every loss of held positions is (those dropped past the bound,
// those lost at exit).
class HeldRows final : public MqttOfflineLocationUtils::RowSource {
 public:
  explicit HeldRows(const std::vector<std::int64_t>& numbers)
      : RowSource("held position", platform::Console::Level::Error), numbers_(numbers) {}
  std::size_t leave(const std::vector<std::size_t>& places) override {
    gone.insert(gone.end(), places.begin(), places.end());
    return places.size();
  }
  Rank rankOf(std::size_t place) const override { return {true, numbers_[place]}; }

  std::vector<std::size_t> gone;

 private:
  const std::vector<std::int64_t>& numbers_;
};

}  // namespace

MqttOfflineLocationUtils::PageOutcome MqttOfflineLocationUtils::locationDataBatch(
    const std::vector<MqttLocationData>& rows) {
  StoredRows source(MQTTManager::sharedInstance().offlineBuffer(), rows);
  return sendPage(rows, source);
}

bool MqttOfflineLocationUtils::replayHeld(MQTTDataStorageManager& buffer) {
  auto& manager = MQTTManager::sharedInstance();
  // Each page starts after the last row the one before looked at: the rows
  // that stayed (passed over, or kept) are read past, as the store's are.
  std::int64_t after = 0;
  while (manager.connected() && TokenManager::getPubSubState()) {
    if (TokenManager::getUserId().empty() || buffer.heldCount() == 0) return false;
    // The store takes them again: they are behind the stored rows now.
    if (buffer.storeHeldPositions()) return true;
    const auto held = buffer.takeHeldPage(MQTTDataStorageManager::kPageSize, after);
    if (held.rows.empty()) return false;
    HeldRows source(held.numbers);
    const PageOutcome page = sendPage(held.rows, source);
    buffer.heldPageSent(source.gone);
    // The page not acknowledged: the rest waits for the next connection, or
    // for the store.
    if (page.notAcknowledged || page.looked == 0) return false;
    after = held.numbers[page.looked - 1];
  }
  return false;
}

MqttOfflineLocationUtils::PageOutcome MqttOfflineLocationUtils::sendPage(const std::vector<MqttLocationData>& rows,
                                                                         RowSource& source) {
  if (rows.empty()) return {};
  std::vector<nlohmann::json> dictionaries;
  dictionaries.reserve(rows.size());
  for (const auto& row : rows) dictionaries.push_back(row.dictionary());
  nlohmann::json array = AppUtilis::convertToJSONArray(std::move(dictionaries));
  if (array.size() != rows.size()) {
    platform::Console::print("Location batch of " + std::to_string(rows.size()) + " rows not converted; kept");
    return {rows.size(), 0, false};
  }
  // A position goes on the topic of the user it was taken for, or nowhere.
  const std::string user = TokenManager::getUserId();
  if (user.empty()) {
    // Nobody signed in (a logout under way, or settings that cannot say who):
    // there is no topic to send on and no other user to set rows aside for.
    platform::Console::print("Location batch of " + std::to_string(rows.size()) + " rows kept: no user signed in");
    return {rows.size(), 0, false};
  }
  std::vector<RowKey> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.push_back({source.rankOf(i), rows[i].location_id});
  std::vector<bool> skipped(rows.size(), false);  // passed over
  std::size_t limit = 1;
  {
    platform::LockGuard lock(mutex_);
    for (std::size_t i = 0; i < rows.size(); ++i) skipped[i] = passedOver(keys[i]);
    auto& pacing = pacingOf(keys.front().rank);
    const auto first = std::find(skipped.begin(), skipped.end(), false);
    // The rows of a page that went in halves are through: full pages again.
    if (first != skipped.end() && pastHalved(keys[static_cast<std::size_t>(first - skipped.begin())].rank, false)) {
      pacing.pageRows = MQTTDataStorageManager::kPageSize;
    }
    limit = std::max<std::size_t>(1, pacing.pageRows);
  }
  // A row that can never be sent would hold back the rest of its page for
  // ever: it is set aside (removed), and the others go.
  std::vector<std::pair<std::size_t, std::string>> aside;  // in the order they are said
  std::vector<std::size_t> page;                           // indices of the rows that go
  std::size_t scanned = 0;
  std::size_t least = 3;  // "[\n" and "]"
  for (; scanned < rows.size() && page.size() < limit; ++scanned) {
    if (skipped[scanned]) continue;
    if (rows[scanned].user_id.value_or("") != user) {
      aside.emplace_back(scanned, "it was taken for another user");
      continue;
    }
    // A row that would take the page's text over its size for certain waits
    // for the next page; large rows are not written out only to be cut.
    const std::size_t bytes = leastPageBytes(array[scanned]);
    if (!page.empty() && least + bytes > kMaxPageBytes) break;
    least += bytes;
    page.push_back(scanned);
  }
  // The page's objects, moved out of the array: objects[j] is row page[j].
  nlohmann::json objects = nlohmann::json::array();
  auto& pageObjects = objects.get_ref<nlohmann::json::array_t&>();
  pageObjects.reserve(page.size());
  for (auto i : page) pageObjects.push_back(std::move(array[i]));
  auto pageText = [&] { return tryToJSONString(objects, true); };
  auto text = page.empty() ? std::nullopt : pageText();
  if (!page.empty() && !text) {
    // Only now is each row looked at on its own: most pages write at once.
    std::size_t kept = 0;
    for (std::size_t j = 0; j < page.size(); ++j) {
      if (!isWritableJson(pageObjects[j])) {
        aside.emplace_back(page[j], "it cannot be written as JSON");
        continue;
      }
      page[kept] = page[j];
      pageObjects[kept] = std::move(pageObjects[j]);
      ++kept;
    }
    page.resize(kept);
    pageObjects.resize(kept);
    text = page.empty() ? std::nullopt : pageText();
  }
  // Large rows make a page of fewer rows: the rest goes in the next one.
  // The text may still be over the size (escaped characters, long numbers).
  std::size_t looked = scanned;
  if (text && text->size() > kMaxPageBytes) {
    while (text && text->size() > kMaxPageBytes && page.size() > 1) {
      const std::size_t fit = page.size() * kMaxPageBytes / text->size();
      page.resize(std::clamp<std::size_t>(fit, 1, page.size() - 1));
      pageObjects.resize(page.size());
      text = pageText();
    }
    looked = page.back() + 1;
    if (text && text->size() > kMaxPageBytes) {
      // One position alone over the size a broker must take: a broker with a
      // smaller limit would drop it or the connection, and no page can hold it.
      {
        platform::LockGuard lock(mutex_);
        passedOver_.push_back(keys[page.front()]);
      }
      reportPassedOver(rows[page.front()], source, "its message is over " + std::to_string(kMaxPageBytes) + " bytes");
      page.clear();
    }
  }
  std::size_t removed = 0;
  std::vector<std::size_t> gone;
  for (const auto& [i, why] : aside) {
    if (i >= looked) continue;  // beyond this page: dealt with by the next one
    platform::Console::print(
        "pelk: " + source.rowName() + " " + rows[i].location_id.value_or("(no id)") + " removed unsent: " + why,
        source.removedLevel());
    gone.push_back(i);
  }
  if (!gone.empty()) removed = source.leave(gone);
  if (page.empty()) return {looked, removed, false};
  if (!text) {
    // Sending "[]" and deleting the page would lose it; it stays buffered.
    platform::Console::print("Location batch of " + std::to_string(page.size()) + " rows not written; kept");
    return {looked, removed, false};
  }
  auto& logger = LoggerManager::sharedInstance();
  if (LoggerManager::enabled()) {
    logger.writeLocationToFile("Location Batch update " + std::to_string(page.size()) + "\n " + *text);
  }
  const auto answer = MQTTManager::sharedInstance().publishAcknowledged(*text, user);
  const bool acknowledged = answer == MQTTManager::Acknowledgement::acknowledged;
  if (LoggerManager::enabled()) {
    logger.writeLocationToFile(std::string("Location Batch update Status ") + (acknowledged ? "true" : "false"));
  }
  const bool lost = answer == MQTTManager::Acknowledgement::connectionLost;
  if (answer != MQTTManager::Acknowledgement::notSent &&
      noteOutcome(keys[page.front()], keys[page.back()].rank, page.size(), acknowledged, lost)) {
    reportPassedOver(rows[page.front()], source, "the connection to the broker ended each time it was sent alone");
  }
  if (!acknowledged) return {looked, removed, lost, true};
  return {looked, removed + source.leave(page), false, false};
}

}  // namespace pelk

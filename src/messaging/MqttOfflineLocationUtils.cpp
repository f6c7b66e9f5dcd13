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

MqttOfflineLocationUtils::MqttOfflineLocationUtils() : pageRows_(MQTTDataStorageManager::kPageSize) {}

void MqttOfflineLocationUtils::resetForTesting() {
  platform::LockGuard lock(mutex_);
  pageRows_ = MQTTDataStorageManager::kPageSize;
  halvedUpTo_ = 0;
  lostStart_.reset();
  lostTimes_ = 0;
  passedOver_.clear();
}

bool MqttOfflineLocationUtils::passedOver(const MqttLocationData& row) const {
  platform::LockGuard lock(mutex_);
  return std::find(passedOver_.begin(), passedOver_.end(), RowKey::of(row)) != passedOver_.end();
}

std::optional<MqttLocationData> MqttOfflineLocationUtils::noteOutcome(const std::vector<const MqttLocationData*>& page,
                                                                      bool acknowledged, bool lost) {
  platform::LockGuard lock(mutex_);
  const RowKey first = RowKey::of(*page.front());
  if (!lost) {
    // Acknowledged, or not answered in time (a broker that froze rather than
    // one that closes on the message): not in a row any more.
    if (lostStart_ == first) {
      lostStart_.reset();
      lostTimes_ = 0;
    }
    if (acknowledged && page.back()->objectID >= halvedUpTo_) pageRows_ = MQTTDataStorageManager::kPageSize;
    return std::nullopt;
  }
  // Only the same page, tried again first on the next connection, counts
  // on: an outage that takes one page and then another costs nothing.
  if (lostStart_ != first) {
    lostStart_ = first;
    lostTimes_ = 0;
  }
  if (++lostTimes_ < 2) return std::nullopt;
  lostTimes_ = 0;  // each half has its two tries
  if (page.size() > 1) {
    // A half of a half still ends where the first page that was halved did.
    const bool halved = pageRows_ < static_cast<std::size_t>(MQTTDataStorageManager::kPageSize);
    halvedUpTo_ = halved ? std::max(halvedUpTo_, page.back()->objectID) : page.back()->objectID;
    pageRows_ = std::max<std::size_t>(1, page.size() / 2);
    return std::nullopt;
  }
  lostStart_.reset();
  passedOver_.push_back(first);
  return *page.front();
}

void MqttOfflineLocationUtils::reportPassedOver(const MqttLocationData& row, const std::string& why) {
  platform::Console::print("pelk: buffered position " + row.location_id.value_or("(no id)") + " not sent: " + why +
                               "; it stays in the buffer and is not sent again in this run",
                           platform::Console::Level::Error);
  // The host's handler runs on the main queue, as its other errors of no
  // call do, not on the replay's thread.
  platform::Dispatch::main().async(
      [] { messaging::links::didFail(PelkError(ErrorCode::QB500, VuvivaZuvovo::ERROR_SERVER)); });
}

namespace {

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
  bool keepsPassedOver() const override { return true; }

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
  HeldRows() : RowSource("held position", platform::Console::Level::Error) {}
  std::size_t leave(const std::vector<std::size_t>& places) override {
    gone.insert(gone.end(), places.begin(), places.end());
    return places.size();
  }
  bool keepsPassedOver() const override { return false; }

  std::vector<std::size_t> gone;
};

}  // namespace

MqttOfflineLocationUtils::PageOutcome MqttOfflineLocationUtils::locationDataBatch(
    const std::vector<MqttLocationData>& rows) {
  StoredRows source(MQTTManager::sharedInstance().offlineBuffer(), rows);
  return sendPage(rows, source);
}

bool MqttOfflineLocationUtils::replayHeld(MQTTDataStorageManager& buffer) {
  auto& manager = MQTTManager::sharedInstance();
  while (manager.connected() && TokenManager::getPubSubState()) {
    if (TokenManager::getUserId().empty() || buffer.heldCount() == 0) return false;
    // The store takes them again: they are behind the stored rows now.
    if (buffer.storeHeldPositions()) return true;
    const auto rows = buffer.takeHeldPage(MQTTDataStorageManager::kPageSize);
    if (rows.empty()) return false;
    HeldRows source;
    const PageOutcome page = sendPage(rows, source);
    buffer.heldPageSent(source.gone);
    // The page not acknowledged, or none left memory (nobody signed in, a
    // page not written): the rest waits for the next connection, or for the
    // store.
    if (page.notAcknowledged || page.left == 0) return false;
  }
  return false;
}

MqttOfflineLocationUtils::PageOutcome MqttOfflineLocationUtils::sendPage(const std::vector<MqttLocationData>& rows,
                                                                         RowSource& source) {
  if (rows.empty()) return {};
  const bool paced = source.keepsPassedOver();
  const auto skipped = [&](const MqttLocationData& row) { return paced && passedOver(row); };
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
  std::size_t limit = rows.size();
  if (paced) {
    auto first = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return !passedOver(row); });
    platform::LockGuard lock(mutex_);
    // The rows of a page that went in halves are through: full pages again.
    if (first != rows.end() && first->objectID > halvedUpTo_) pageRows_ = MQTTDataStorageManager::kPageSize;
    limit = std::max<std::size_t>(1, pageRows_);
  }
  // A row that can never be sent would hold back the rest of its page for
  // ever: it is set aside (removed), and the others go.
  std::vector<std::pair<std::size_t, std::string>> aside;  // in the order they are said
  std::vector<std::size_t> page;                           // indices of the rows that go
  std::size_t scanned = 0;
  std::size_t least = 3;  // "[\n" and "]"
  for (; scanned < rows.size() && page.size() < limit; ++scanned) {
    if (skipped(rows[scanned])) continue;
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
      const std::string why = "its message is over " + std::to_string(kMaxPageBytes) + " bytes";
      if (paced) {
        const MqttLocationData& large = rows[page.front()];
        {
          platform::LockGuard lock(mutex_);
          passedOver_.push_back(RowKey::of(large));
        }
        reportPassedOver(large, why);
      } else {
        aside.emplace_back(page.front(), why);
      }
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
  if (paced && answer != MQTTManager::Acknowledgement::notSent) {
    std::vector<const MqttLocationData*> pageRows;
    pageRows.reserve(page.size());
    for (auto i : page) pageRows.push_back(&rows[i]);
    if (auto refused = noteOutcome(pageRows, acknowledged, lost)) {
      reportPassedOver(*refused, "the connection to the broker ended each time it was sent alone");
    }
  }
  if (!acknowledged) return {looked, removed, lost, true};
  return {looked, removed + source.leave(page), false, false};
}

}  // namespace pelk

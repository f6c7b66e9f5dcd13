#include "messaging/LocationSending.h"

#include "foundation/TokenManager.h"
#include "messaging/MQTTManager.h"
#include "storage/MQTTDataStorageManager.h"

namespace pelk {
namespace sending {

bool links::kitConnected() { return MQTTManager::sharedInstance().connected(); }
// Publishing asks for nothing beyond its switch, which the connection's owner
// reads when it decides: a stop that comes last wins over a start.
void links::kitConnect() { MQTTManager::sharedInstance().publishingStarted(); }
void links::kitDisconnect() { MQTTManager::sharedInstance().disconnect(); }
std::shared_ptr<MQTTDataStorageManager> links::kitOfflineBuffer() {
  return MQTTManager::sharedInstance().sharedOfflineBuffer();
}

bool connected() { return links::connected(); }

void publish(const std::string& message, std::function<void(bool)> handler, const std::optional<std::string>& userId,
             std::function<void()> onLate) {
  auto once = [handler = std::move(handler)](bool ok) {
    if (handler) handler(ok);
  };
  if (auto stand = links::publish.get()) {
    stand(message, std::move(once));
  } else {
    MQTTManager::sharedInstance().publishDelivered(message, std::move(once), userId, std::move(onLate));
  }
}

void connect() { links::connect(); }

void disconnect() { links::disconnect(); }

std::shared_ptr<MQTTDataStorageManager> offlineBuffer() {
  // The buffer the connection replays from: a row sent on its own must leave
  // the same store, or the replay sends it again.
  return links::offlineBuffer();
}

bool takenForSignedInUser(const std::optional<std::string>& userId) {
  return userId.value_or("") == TokenManager::getUserId();
}

}  // namespace sending
}  // namespace pelk

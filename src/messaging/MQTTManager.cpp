#include "messaging/MQTTManager.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>
#include <utility>

#include "foundation/AppDefaults.h"
#include "foundation/LoggerManager.h"
#include "foundation/SharedUtil.h"
#include "foundation/StringExtensions.h"
#include "foundation/TokenManager.h"
#include "messaging/MQTTUtilis.h"
#include "messaging/MessagingLinks.h"
#include "messaging/MqttOfflineLocationUtils.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "device/AppUtili.h"
#include "storage/MQTTDataStorageManager.h"

namespace pelk {
namespace {

using platform::MqttClient;
using platform::MqttStatus;

// Two set-ups that make the same connection: the same broker, client id,
// request and timing.  The user name and password are made for each attempt.
bool sameConnection(const platform::MqttClientOptions& a, const platform::MqttClientOptions& b) {
  return a.serverUri == b.serverUri && a.clientId == b.clientId && a.cleanSession == b.cleanSession &&
         a.httpHeaders == b.httpHeaders && a.caFile == b.caFile && a.keepAliveSeconds == b.keepAliveSeconds &&
         a.connectTimeoutSeconds == b.connectTimeoutSeconds && a.firstRetryDelay == b.firstRetryDelay &&
         a.maxRetryDelay == b.maxRetryDelay && a.refusedRetryDelay == b.refusedRetryDelay &&
         a.maxRefusedRetryDelay == b.maxRefusedRetryDelay && a.refusalByClosingAfter == b.refusalByClosingAfter &&
         a.acknowledgementLimit == b.acknowledgementLimit && a.acknowledgementLateAfter == b.acknowledgementLateAfter &&
         a.outageSaidAfter == b.outageSaidAfter;
}

void log(const std::string& text) { LoggerManager::sharedInstance().writeLocationToFile(text); }

// What a subscription brings is for the user who made it: once that user
// has signed out (or another signed in), it is dropped, also before the main
// queue has closed the connection it comes on.
bool stillSignedIn(const std::string& owner) { return !owner.empty() && TokenManager::getUserId() == owner; }

// Runs `write` only while `owner` is still signed in, checked and written as
// one step: a logout empties the settings in one transaction too, so what is
// written goes with the rest or is not written at all, even when the logout
// came while the caller called out.  Never call out from `write` (the
// settings are locked).  Answers whether the owner was still signed in.
bool whileSignedIn(const std::string& owner, const std::function<void()>& write) {
  bool signedIn = false;
  SharedUtil::userDefaultValue()->transaction([&] {
    signedIn = stillSignedIn(owner);
    if (signedIn) write();
  });
  return signedIn;
}

bool containsGet(const std::string& operation) {
  std::string lower = operation;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("get") != std::string::npos;
}

}  // namespace

MQTTManager& MQTTManager::sharedInstance() {
  static auto* instance = new MQTTManager();
  return *instance;
}

std::optional<bool> MQTTManager::pubSubAnswerOnThisConnection() const {
  const int answer = pubSubAnswer_.load();
  if (answer < 0) return std::nullopt;
  return answer == 1;
}

std::optional<int> MQTTManager::connectState() const {
  const int s = connectState_.load();
  if (s < 0) return std::nullopt;
  return s;
}

void MQTTManager::setTuning(Tuning tuning) {
  platform::LockGuard lock(mutex_);
  tuning_ = std::move(tuning);
}

MQTTManager::Tuning MQTTManager::tuning() const {
  platform::LockGuard lock(mutex_);
  return tuning_;
}

void MQTTManager::setOfflineBuffer(std::shared_ptr<MQTTDataStorageManager> buffer) {
  platform::LockGuard lock(mutex_);
  buffer_ = std::move(buffer);
}

MQTTDataStorageManager& MQTTManager::offlineBuffer() const {
  platform::LockGuard lock(mutex_);
  return buffer_ ? *buffer_ : MQTTDataStorageManager::shared();
}

std::shared_ptr<MQTTDataStorageManager> MQTTManager::sharedOfflineBuffer() const {
  platform::LockGuard lock(mutex_);
  if (buffer_) return buffer_;
  return {std::shared_ptr<void>(), &MQTTDataStorageManager::shared()};
}

std::shared_ptr<MqttClient> MQTTManager::client() const {
  platform::LockGuard lock(mutex_);
  return client_;
}

std::optional<platform::MqttClientOptions> MQTTManager::clientOptions(std::string& unusable) const {
  const std::string endpoint = MQTTUtilis::connectionEndpoint();
  const auto uri = MQTTUtilis::connectionUri(endpoint);
  if (!uri) {
    unusable = "MQTT endpoint not usable: " + endpoint;
    return std::nullopt;
  }
  Tuning tuning;
  {
    platform::LockGuard lock(mutex_);
    tuning = tuning_;
  }
  const std::string timeStamp = AppUtilis::getCurrentTimeStamp();
  platform::MqttClientOptions options;
  options.serverUri = *uri;
  // One user for the client id and every login of this client: a user signed
  // up while it runs must not put its login beside the earlier user's id.
  const std::string userId = TokenManager::getUserId();
  options.clientId = MQTTUtilis::generate_client();
  options.username = MQTTUtilis::generate_username(timeStamp);
  options.password = MQTTUtilis::generate_password(timeStamp, userId);
  // The login carries its time stamp: a retry, minutes later after a refused
  // one, logs in with one of its own time, not of the client's set-up.
  options.login = [userId] {
    const std::string now = AppUtilis::getCurrentTimeStamp();
    return std::pair{MQTTUtilis::generate_username(now), MQTTUtilis::generate_password(now, userId)};
  };
  options.cleanSession = true;
  options.httpHeaders = {{kAuthorizerNameHeader, custom_authorizer_name()},
                         {token_name(), token_value()},
                         {kAuthorizerSignatureHeader, token_signature()}};
  options.caFile = tuning.caFile;
  options.firstRetryDelay = tuning.firstRetryDelay;
  options.maxRetryDelay = tuning.maxRetryDelay;
  options.refusedRetryDelay = tuning.refusedRetryDelay;
  options.maxRefusedRetryDelay = tuning.maxRefusedRetryDelay;
  options.refusalByClosingAfter = tuning.refusalByClosingAfter;
  options.outageSaidAfter = tuning.outageSaidAfter;
  options.acknowledgementLimit = tuning.acknowledgementTimeout;
  options.acknowledgementLateAfter = tuning.acknowledgementLateAfter;
  if (!MqttClient::validOptions(options)) {
    // The settings hold something that cannot go into a request; the values
    // themselves are credentials and stay out of the output.
    unusable = "MQTT connection settings not usable";
    return std::nullopt;
  }
  return options;
}

// ---- The connection's owner (main queue) ----
//
// Wanted: a user id, and a connection asked for by connect() or the
// publishing switch on; the set-up the settings give now.  Had:
// `connection_` and the session of the registered client it follows.  Each
// call records what it changed and posts; decide() compares the two and
// alone acts.  The moves, as in docs/ARCHITECTURE.md ("The MQTT
// connection"):
//
//   had                 | wanted | call                     | action
//   any                 | no user| any                      | drop the client -> none
//   none                | no     | any                      | nothing
//   none                | yes    | any                      | connect (set up afresh if changed) -> attempting
//   attempting, waiting | no     | any                      | close -> none
//   attempting, waiting | yes    | asks, set-up changed     | set up afresh, connect -> attempting
//   waiting             | yes    | asks, retryNow()         | the client tries at once
//   up                  | no     | any                      | close -> none
//   attempting, waiting | yes    | disconnect()             | close, connect again at once -> attempting
//   up                  | yes    | disconnect(), renewSession() | close, connect again -> attempting
//   up                  | yes    | other                    | nothing (keeps its set-up)
//
// ("asks": connect() or publishingStarted(), the start of publishing.)
//
// The statuses of the current session move `connection_` (connecting ->
// attempting, connected -> up, refused or an error -> waiting, disconnected
// -> none); those of a closed session or a replaced client are dropped.

void MQTTManager::connect() { post(Nudge::connect); }
void MQTTManager::disconnect() { post(Nudge::close); }
void MQTTManager::publishingStarted() { post(Nudge::publishing); }
void MQTTManager::retryNow() { post(Nudge::network); }
void MQTTManager::renewSession() { post(Nudge::renew); }

void MQTTManager::post(Nudge nudge) {
  const std::uint64_t epoch = epoch_.load();
  platform::Dispatch::main().async([this, nudge, epoch] {
    if (epoch != epoch_.load()) return;  // posted before a reset for tests
    decide(nudge);
  });
}

bool MQTTManager::connecting() const {
  const Connection had = connection_.load();
  return had == Connection::attempting || had == Connection::waiting;
}

void MQTTManager::decide(Nudge nudge) {
  PELK_ASSERT_ON_MAIN();
  if (nudge == Nudge::connect) asked_ = true;
  if (nudge == Nudge::close) asked_ = false;
  // Without a user there are no credentials of this user to connect with,
  // and nothing of the user who left stays.
  if (TokenManager::getUserId().empty()) {
    if (client()) dropClient();
    return;
  }
  // A start of publishing that writes the switch after this read posts a
  // call of its own, decided after this one.
  const bool wanted = asked_ || TokenManager::getLocationPublisher();
  Connection had = connection_.load();
  const bool ends = !wanted || nudge == Nudge::close || (nudge == Nudge::renew && had == Connection::up);
  if (had != Connection::none && ends) {
    closeSession();
    had = Connection::none;
  }
  if (!wanted || had == Connection::up) return;
  auto c = client();
  std::string unusable;
  auto options = clientOptions(unusable);
  // Set up as it would be now (endpoint, user): user name and password are
  // made for each attempt, the rest is the set-up.
  const bool current = c && options && sameConnection(c->options(), *options);
  if (had != Connection::none) {
    // Under way: joined.  Waiting for its retry: tried at once when asked.
    // Under way with a set-up the settings no longer give: a connect takes
    // the change.
    const bool asks = nudge == Nudge::connect || nudge == Nudge::publishing;
    if (current || !asks) {
      if (c && (asks || nudge == Nudge::network)) c->retryNow();
      return;
    }
  }
  // The registered client connects again when it is set up the same way; a
  // new one is set up when not (the registered one is used when the
  // settings give none that works).
  if (!current) {
    if (auto fresh = setUp(std::move(options), unusable)) c = std::move(fresh);
  }
  if (!c) return;
  session_ = c->connect();
  connection_.store(Connection::attempting);
}

std::shared_ptr<MqttClient> MQTTManager::setUp(std::optional<platform::MqttClientOptions> options,
                                               const std::string& unusable) {
  PELK_ASSERT_ON_MAIN();
  auto client = options ? MqttClient::create(std::move(*options)) : nullptr;
  if (!client) {
    platform::Console::print(unusable.empty() ? "MQTT connection settings not usable" : unusable);
    return nullptr;
  }
  std::shared_ptr<MqttClient> previous;
  {
    platform::LockGuard lock(mutex_);
    const std::uint64_t generation = ++generation_;
    client->setStatusHandler([this, generation](MqttStatus status, std::uint64_t session) {
      std::function<void(MqttStatus, std::function<void()>)> hold;
      {
        platform::LockGuard guard(mutex_);
        if (generation != generation_) return;
        hold = tuning_.holdStatusForTesting;
      }
      connectState_.store(static_cast<int>(status));
      auto tell = [this, generation, session, status] {
        platform::Dispatch::main().async(
            [this, generation, session, status] { handleStatus(generation, session, status); });
      };
      if (hold) {
        hold(status, std::move(tell));
      } else {
        tell();
      }
    });
    previous = std::exchange(client_, client);
  }
  if (previous) {
    forgetWaitingAccountShadow();
    followNoSession();
  }
  // A replaced client closes its connection on its own control thread.
  previous.reset();
  return client;
}

void MQTTManager::followNoSession() {
  session_ = 0;
  connection_.store(Connection::none);
}

void MQTTManager::closeSession() {
  PELK_ASSERT_ON_MAIN();
  if (auto c = client()) c->disconnect();
  followNoSession();
}

void MQTTManager::forgetWaitingAccountShadow() {
  // The connection it came on is gone, and maybe its user (a logout, another
  // user signed in): applied now it would put the switches of an account
  // that left into the settings.  Each connection asks for the account's
  // document itself.
  platform::LockGuard lock(shadowMutex_);
  shadowWaiting_.reset();
}

void MQTTManager::handleStatus(std::uint64_t generation, std::uint64_t session, MqttStatus status) {
  PELK_ASSERT_ON_MAIN();
  {
    platform::LockGuard lock(mutex_);
    if (generation != generation_) return;
  }
  // A session the kit closed may still speak after the close, even after
  // the next session began: its word says nothing of the current one.
  if (session != session_) return;
  switch (status) {
    case MqttStatus::connected:
      // This connection asks the shadow again; until it answers, an earlier
      // connection's answer decides nothing that cannot be undone.
      pubSubAnswer_.store(-1);
      shadowWaitNoted_.store(false);
      connection_.store(Connection::up);
      subscribeAccountShadow("get");
      sendOfflineDataIfAny();
      break;
    case MqttStatus::connecting:
      connection_.store(Connection::attempting);
      break;
    case MqttStatus::disconnected:
      followNoSession();
      break;
    case MqttStatus::unknown:
    case MqttStatus::connectionRefused:
    case MqttStatus::connectionError:
    case MqttStatus::protocolError:
      // The client retries by itself.
      connection_.store(Connection::waiting);
      break;
  }
  // What is wanted may have changed without a call (the switch written
  // directly, a logout not yet posted): compared again.
  decide(Nudge::none);
}

void MQTTManager::dropClient() {
  std::shared_ptr<MqttClient> previous;
  {
    platform::LockGuard lock(mutex_);
    ++generation_;
    previous = std::exchange(client_, nullptr);
  }
  followNoSession();
  pubSubAnswer_.store(-1);
  shadowWaitNoted_.store(false);
  forgetWaitingAccountShadow();
  if (previous) previous->disconnect();
}

void MQTTManager::unsubscribeTopic(const std::string& topic) {
  if (auto c = client()) c->unsubscribe(topic);
}

void MQTTManager::subscribeEventListenerTopic() {
  if (!MQTTUtilis::ownTopicIdsValid()) {
    platform::Console::print("Event topic not subscribed: an id is not usable in a topic");
    return;
  }
  auto c = client();
  if (!c) return;
  c->subscribe(MQTTUtilis::eventSubscribe(), 0,
               [owner = TokenManager::getUserId()](const std::string&, const std::string& payload) {
                 if (!stillSignedIn(owner)) return;
                 auto message = MQTTUtilis::parseMessageObject(payload);
                 if (!message) return;
                 messaging::links::didReceiveEvents(*message);
               });
}

void MQTTManager::subscribeUserLocation(const std::vector<std::string>& userIds) {
  auto c = client();
  for (const auto& id : userIds) {
    if (!MQTTUtilis::isValidTopicId(id)) {
      platform::Console::print("User location not subscribed: the user id is not usable in a topic");
      continue;
    }
    if (!c) continue;
    c->subscribe(MQTTUtilis::userlocation(id), 0,
                 [owner = TokenManager::getUserId()](const std::string&, const std::string& payload) {
                   if (!stillSignedIn(owner)) return;
                   auto message = MQTTUtilis::parseMessageObject(payload);
                   if (!message) return;
                   messaging::links::didReceiveUserLocation(*message);
                 });
  }
}

void MQTTManager::unsubscribeEventListenerTopic() {
  if (MQTTUtilis::ownTopicIdsValid()) unsubscribeTopic(MQTTUtilis::eventSubscribe());
}

void MQTTManager::unsubscribeUserLocation(const std::vector<std::string>& userIds) {
  for (const auto& id : userIds) {
    if (MQTTUtilis::isValidTopicId(id)) unsubscribeTopic(MQTTUtilis::userlocation(id));
  }
}

void MQTTManager::publish(const std::string& message, std::function<void(bool)> completionHandler) {
  if (LoggerManager::enabled()) log("MQTT Publish " + message);
  bool accepted = false;
  if (connected() && TokenManager::getPubSubState()) {
    const auto topic = MQTTUtilis::ownPositionTopic();
    auto c = client();
    if (topic && c) accepted = c->publish(*topic, message, 1);
  }
  if (completionHandler) completionHandler(accepted);
}

void MQTTManager::noteWaitForShadow() {
  // Connected, no answer on this connection, and none from an earlier one
  // that allows publishing: nothing goes out until the shadow answers.  Said
  // once per connection, not for each position kept meanwhile.
  if (!connected() || pubSubAnswer_.load() != -1 || TokenManager::getPubSubState()) return;
  if (shadowWaitNoted_.exchange(true)) return;
  platform::Console::print("pelk: publishing waits for the account shadow: positions are kept until " +
                           MQTTUtilis::shadowPublishAccountMessage() + " is answered");
}

void MQTTManager::publishDelivered(const std::string& message, std::function<void(bool)> completionHandler,
                                   const std::optional<std::string>& userId, std::function<void()> onLate) {
  if (LoggerManager::enabled()) log("MQTT Publish " + message);
  auto handler = std::make_shared<std::function<void(bool)>>(std::move(completionHandler));
  noteWaitForShadow();
  if (connected() && TokenManager::getPubSubState()) {
    const auto topic = userId ? MQTTUtilis::ownPositionTopicFor(*userId) : MQTTUtilis::ownPositionTopic();
    auto c = client();
    // The client answers the delivery exactly once when it took the message.
    if (topic && c &&
        c->publish(
            *topic, message, 1,
            [handler](bool ok) {
              if (*handler) (*handler)(ok);
            },
            std::move(onLate))) {
      return;
    }
  }
  if (*handler) (*handler)(false);
}

MQTTManager::Acknowledgement MQTTManager::publishAcknowledged(const std::string& message, const std::string& userId) {
  if (LoggerManager::enabled()) log("MQTT Publish " + message);
  if (!connected() || !TokenManager::getPubSubState()) return Acknowledgement::notSent;
  // The topic is the user's the rows were checked against, built once: a
  // sign-in of another user since then sends them nowhere.
  const auto topic = MQTTUtilis::ownPositionTopicFor(userId);
  auto c = client();
  if (!topic || !c) return Acknowledgement::notSent;
  std::chrono::milliseconds timeout;
  {
    platform::LockGuard lock(mutex_);
    timeout = tuning_.acknowledgementTimeout;
  }
  // A session the kit closes meanwhile (a stop, a logout, a renewal after a
  // network change) did not lose its connection to the broker, even when the
  // same client connects again at once.
  const std::uint64_t session = c->session();
  auto outcome = std::make_shared<std::promise<MqttClient::Delivery>>();
  auto future = outcome->get_future();
  if (!c->publish(*topic, message, 1, [outcome](MqttClient::Delivery d) { outcome->set_value(d); })) {
    return Acknowledgement::notSent;
  }
  // The client ends a connection whose acknowledgement does not come within
  // the same time (MqttClientOptions::acknowledgementLimit), and answers the
  // page then; the wait here only bounds a client that never answers.
  if (future.wait_for(2 * timeout + std::chrono::seconds(5)) != std::future_status::ready) {
    return Acknowledgement::timedOut;
  }
  const auto delivery = future.get();
  if (delivery.acknowledged) return Acknowledgement::acknowledged;
  if (delivery.late) return Acknowledgement::timedOut;
  return c == client() && session != 0 && c->session() == session ? Acknowledgement::connectionLost
                                                                  : Acknowledgement::notSent;
}

void MQTTManager::sendOfflineDataIfAny() {
  if (SharedUtil::getDefaultBoolean(kEventListenerSubscribe)) subscribeEventListenerTopic();
  if (SharedUtil::getDefaultBoolean(kLocationUserSubscribe)) subscribeUserLocation(MQTTUtilis::getUserSubscribe());
  const auto buffer = sharedOfflineBuffer();
  // Positions the store refused while offline go into it now if it takes
  // them, behind the rows already there, and out with them in their order.
  buffer->storeHeldPositions();
  // Those it still refuses go from memory, behind the stored rows.
  if (buffer->getOfflineLocationCount() == 0 && buffer->heldCount() == 0) return;
  startReplay();
}

void MQTTManager::sendHeldIfAny() {
  if (connected() && offlineBuffer().heldCount() > 0) startReplay();
}

void MQTTManager::startReplay() {
  replayRequested_.store(true);
  if (replayRunning_.exchange(true)) return;
  platform::Dispatch::global().async([this] {
    while (true) {
      replayRequested_.store(false);
      replayOnce();
      replayRunning_.store(false);
      // A "connected" that came while this replay ran is served now.
      if (!replayRequested_.load() || !connected() || replayRunning_.exchange(true)) return;
    }
  });
}

void MQTTManager::replayOnce() {
  auto& buffer = offlineBuffer();
  // Each row buffered now is looked at once; pages may hold fewer rows than
  // a fetch (large rows, or a page the broker would not take).
  const std::int64_t count = buffer.getOfflineLocationCount();
  std::int64_t offset = 0;
  std::int64_t looked = 0;
  while (looked < count) {
    if (!connected()) return;  // the rest waits for the next connection
    // While the account does not allow publishing no page would be taken:
    // none is read or converted, the rows wait for the shadow to allow it.
    if (!TokenManager::getPubSubState()) {
      noteWaitForShadow();
      break;
    }
    // Nor while nobody is signed in: the rows wait for their user.
    if (TokenManager::getUserId().empty()) break;
    const auto rows = buffer.fetchDeviceData(offset);
    if (rows.empty()) break;
    // Rows stay where they are unless acknowledged and deleted; the next
    // fetch skips the ones that stayed.
    const auto page = MqttOfflineLocationUtils::sharedInstance().locationDataBatch(rows);
    // The page was not acknowledged (the connection went with it, or was
    // ended for it): it is tried again first on the next connection.  No
    // newer page goes before it, or the service would take an older
    // position for the newest.
    if (page.connectionLost || page.notAcknowledged) return;
    looked += static_cast<std::int64_t>(page.looked);
    offset += static_cast<std::int64_t>(page.looked - std::min(page.left, page.looked));
  }
  // The positions the store refused are newer than every stored row; those
  // it takes again go out from there in the next round.
  if (MqttOfflineLocationUtils::sharedInstance().replayHeld(buffer)) replayRequested_.store(true);
  // Not a connection lost during the replay: it retries, and replays the
  // rest once it is back.  A connection opened only for the replay is closed
  // again; one that carries the host's follows (other users' positions or
  // events) stays.
  if (TokenManager::getLocationPublisher()) return;
  const bool following =
      SharedUtil::getDefaultBoolean(kLocationUserSubscribe) || SharedUtil::getDefaultBoolean(kEventListenerSubscribe);
  if ((connected() && !following) || TokenManager::getUserId().empty()) disconnect();
}

void MQTTManager::subscribeAccountShadow(const std::string& operation) {
  if (!MQTTUtilis::accountIdValid()) {
    platform::Console::print("Account shadow not requested: the account id is not usable in a topic");
    return;
  }
  auto c = client();
  if (!c) return;
  c->subscribe(MQTTUtilis::shadowSubscribeAccount(operation), 0,
               [this, operation, owner = TokenManager::getUserId()](const std::string&, const std::string& payload) {
                 if (!stillSignedIn(owner)) return;
                 onAccountShadow(owner, operation, payload);
               });
  if (containsGet(operation)) c->publish(MQTTUtilis::shadowPublishAccountMessage(), "", 1);
}

void MQTTManager::subscribeUserShadow(const std::string& operation) {
  if (!MQTTUtilis::userIdValid()) {
    platform::Console::print("User shadow not requested: the user id is not usable in a topic");
    return;
  }
  auto c = client();
  if (!c) return;
  c->subscribe(MQTTUtilis::shadowSubscribeUser(operation), 0,
               [this, operation, owner = TokenManager::getUserId()](const std::string&, const std::string& payload) {
                 if (!stillSignedIn(owner)) return;
                 onUserShadow(owner, operation, payload);
               });
  if (containsGet(operation)) c->publish(MQTTUtilis::shadowPublishUserMessage(), "", 1);
}

void MQTTManager::onAccountShadow(const std::string& owner, const std::string& operation, const std::string& payload) {
  // The client's receive thread: the document is only kept here, so that a
  // burst of them is read as fast as it comes and the newest is put in force
  // at once, not after every stale one (settings, tracking, subscriptions).
  auto document = MQTTUtilis::parseMessageObject(payload);
  if (!document) return;
  const PelkShadowState state = PelkShadowState::fromDictionary(*document);
  const bool answersGet = containsGet(operation);
  // Neither a switch nor an answer to "get": nothing to do.
  if (!state.location_tracking && !state.pub_sub && !answersGet) return;
  bool schedule = false;
  {
    platform::LockGuard lock(shadowMutex_);
    // A document still waiting for another user is not merged into this one.
    if (shadowWaiting_ && shadowWaiting_->owner != owner) shadowWaiting_.reset();
    WaitingAccountShadow& waiting = shadowWaiting_ ? *shadowWaiting_ : shadowWaiting_.emplace();
    waiting.owner = owner;
    if (state.location_tracking) waiting.locationTracking = state.location_tracking;
    if (state.pub_sub) waiting.pubSub = state.pub_sub;
    if (answersGet) waiting.getOperation = operation;
    schedule = !std::exchange(shadowApplyScheduled_, true);
  }
  if (schedule) platform::Dispatch::global().async([this] { applyWaitingAccountShadows(); });
}

void MQTTManager::applyWaitingAccountShadows() {
  // One task at a time: a document that arrives while one is applied waits
  // for this loop, and only the newest of those that waited is applied.
  while (true) {
    WaitingAccountShadow document;
    {
      platform::LockGuard lock(shadowMutex_);
      if (!shadowWaiting_) {
        shadowApplyScheduled_ = false;
        return;
      }
      document = std::move(*shadowWaiting_);
      shadowWaiting_.reset();
    }
    applyAccountShadow(document);
  }
}

void MQTTManager::applyAccountShadow(const WaitingAccountShadow& document) {
  // Its user may have signed out while it waited, before the main queue
  // dropped the connection it came on, or signs out while it is applied:
  // each write is checked with it, and each call out is followed by a check.
  const std::string& owner = document.owner;
  std::optional<bool> before;
  PelkShadowState state;
  state.location_tracking = document.locationTracking;
  state.pub_sub = document.pubSub;
  if (!whileSignedIn(owner, [&] {
        before = MQTTUtilis::pubSubAnswer();
        MQTTUtilis::saveShadowSwitches(state);
        if (state.pub_sub) pubSubAnswer_.store(*state.pub_sub ? 1 : 0);
      })) {
    return;
  }
  // Positions are dropped while the account has publishing off: say so once
  // when that starts and once when it ends, not for each position.
  if (state.pub_sub && *state.pub_sub != before.value_or(true)) {
    platform::Console::print(*state.pub_sub
                                 ? "pelk: publishing allowed again for the account; positions are sent"
                                 : "pelk: publishing off for the account; positions are neither sent nor kept");
  }
  // Each switch is applied only when the document carries it.
  if (state.location_tracking) updateTracking(owner);
  if (state.pub_sub) updatePubSub(owner);
  if (!stillSignedIn(owner)) return;
  // Positions taken while publishing was not allowed yet (before the first
  // document, or while the account had it off) were refused and buffered:
  // they go out on this connection instead of waiting for the next one.  A
  // replay closes the connection of an app that is not a location publisher,
  // so only a publisher's connection replays here.
  if (state.pub_sub.value_or(false) && connected() && TokenManager::getLocationPublisher() &&
      (offlineBuffer().getOfflineLocationCount() > 0 || offlineBuffer().heldCount() > 0)) {
    startReplay();
  }
  if (document.getOperation) {
    subscribeUserShadow("get");
    unsubscribeTopic(MQTTUtilis::shadowSubscribeAccount(*document.getOperation));
    subscribeAccountShadow("update");
  }
}

void MQTTManager::onUserShadow(const std::string& owner, const std::string& operation, const std::string& payload) {
  auto document = MQTTUtilis::parseMessageObject(payload);
  if (!document) return;
  if (!whileSignedIn(owner, [&] { MQTTUtilis::saveUserShadow(*document); })) return;
  if (containsGet(operation)) {
    unsubscribeTopic(MQTTUtilis::shadowSubscribeUser(operation));
    subscribeUserShadow("update");
  }
}

void MQTTManager::updateTracking(const std::string& owner) {
  const bool allowed = TokenManager::getLocationTrackingState();
  if (!allowed && SharedUtil::getDefaultBoolean(kIsLocationTracking)) {
    if (!stillSignedIn(owner)) return;
    messaging::links::stopTracking();
    if (!whileSignedIn(owner, [] { SharedUtil::setDefaultBoolean(true, kLocationTrackingUpdatedByShadow); })) return;
    log("loction tracking  disabled by shadow");
  }
  if (!SharedUtil::getDefaultBoolean(kIsLocationTracking) && allowed &&
      SharedUtil::getDefaultBoolean(kLocationTrackingUpdatedByShadow)) {
    platform::Dispatch::main().async([owner] {
      bool restart = false;
      whileSignedIn(owner, [&] {
        // Several documents may have queued a restart: only the first runs.
        if (!SharedUtil::getDefaultBoolean(kLocationTrackingUpdatedByShadow)) return;
        // A newer document may have taken the permission back meanwhile: the
        // restart waits, mark kept, for the next one that allows tracking.
        if (!TokenManager::getLocationTrackingState()) return;
        // The mark has done its work: a later document must not undo a stop
        // the app makes on its own.
        SharedUtil::setDefaultBoolean(false, kLocationTrackingUpdatedByShadow);
        restart = true;
      });
      if (!restart) return;
      const PelkTrackingModeLocal mode = SaveUtilis::getTrackingOptions();
      if (mode != PelkTrackingModeLocal::notselected) messaging::links::startTrackingMode(mode);
      log("loction tracking  enabled by shadow");
    });
  }
}

void MQTTManager::updatePubSub(const std::string& owner) {
  const bool on = TokenManager::getPubSubState();
  if (!on) {
    if (!stillSignedIn(owner)) return;
    messaging::links::unsubscribeEvents();
    if (!stillSignedIn(owner)) return;
    messaging::links::unsubscribeLocation();
    if (!whileSignedIn(owner, [] { SharedUtil::setDefaultBoolean(true, kPubSubStateUpdatedByShadow); })) return;
    log("pub sub disabled by shadow");
  }
  if (on && SharedUtil::getDefaultBoolean(kPubSubStateUpdatedByShadow)) {
    if (!stillSignedIn(owner)) return;
    const bool events = messaging::links::subscribeEvents();
    if (!stillSignedIn(owner)) return;
    const bool location = messaging::links::subscribeLocation();
    // The mark asks for the subscriptions the shadow took away.  It stays
    // until both requests are done (a subscription back, or one the user's
    // listener switch forbids): one that could not be made now (offline,
    // say) is asked for again by the next document that allows publishing.
    // Once done, later documents leave the app's own choices alone.
    if (events && location &&
        !whileSignedIn(owner, [] { SharedUtil::setDefaultBoolean(false, kPubSubStateUpdatedByShadow); })) {
      return;
    }
    log("pub sub enabled by shadow");
  }
}

void MQTTManager::resetForTesting() {
  // Calls not yet decided are forgotten; work queued by this manager
  // finishes first (it reads the settings).
  ++epoch_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto shadowApplying = [this] {
    platform::LockGuard lock(shadowMutex_);
    return shadowApplyScheduled_;
  };
  while ((replayRunning_.load() || shadowApplying()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The connection's state is the main queue's.
  auto drop = [this] {
    asked_ = false;
    dropClient();
  };
  if (platform::Dispatch::isMainThread()) {
    drop();
  } else {
    platform::Dispatch::main().sync(drop);
  }
  MqttOfflineLocationUtils::sharedInstance().resetForTesting();
  connectState_.store(-1);
  replayRequested_.store(false);
  platform::LockGuard lock(mutex_);
  tuning_ = Tuning{};
  buffer_.reset();
}

}  // namespace pelk

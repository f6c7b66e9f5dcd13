#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/MqttClient.h"
#include "platform/ThreadSafety.h"

namespace pelk {

class MQTTDataStorageManager;

// The kit's one MQTT connection: set-up with derived credentials, the status
// handling (on the main queue), subscriptions and incoming messages, publishing
// on the own position topic, the replay of buffered positions after every
// connection, and the account and user device shadows.
class MQTTManager {
 public:
  static MQTTManager& sharedInstance();

  // The connection has one owner: the main queue, which alone connects,
  // closes and sets up clients.  Each call below only says what changed and
  // posts; the main queue then compares what the kit wants (a user, the
  // set-up the settings give, the publishing switch or a connection asked
  // for) with what the client has, and acts (docs/ARCHITECTURE.md, "The MQTT
  // connection", has the table).  Every call returns at once.

  // A connection is asked for, until disconnect(): one that is up or being
  // attempted is joined, one waiting for its retry tries at once (not while
  // a refused login is waited out), and one not up whose set-up the settings
  // no longer give (another endpoint or user) is set up afresh.  A connection
  // that is up keeps its set-up.  Nothing without a user id.
  void connect();
  // Ends what connect() asked for and closes the current session (up, being
  // attempted or waiting for its retry); it is made again at once (a fresh
  // session, tried at once) while "LocationPublisher" is on and a user id is
  // stored, as read when the main queue decides.  With no user id stored
  // (after logout) the registered client is dropped.
  void disconnect();
  // Publishing started (its switch was turned on): while the switch is on a
  // connection is wanted, and one that is down is asked for as connect()
  // does.  Unlike connect() nothing is asked beyond the switch, so that of a
  // start and a stop of publishing made in quick turns the last one wins.
  void publishingStarted();
  // The network came back: a connection that is wanted but waiting for its
  // retry tries at once (not while a refused login is waited out).
  void retryNow();
  // A connection that is up is closed and made again at once (a fresh
  // session after a network change); nothing while it is down, so that a
  // refused login's wait is not cut.
  void renewSession();

  void unsubscribeTopic(const std::string& topic);
  // Subscribes the own events topic (QoS 0); refused (console line) when an
  // id of the topic is empty or holds '+', '#', '/' or NUL.
  void subscribeEventListenerTopic();
  // Subscribes each usable id's positions topic (QoS 0), in order; unusable
  // ids are skipped with a console line.
  void subscribeUserLocation(const std::vector<std::string>& userIds);
  // Unsubscribe at the broker too, so messages stop at once.
  void unsubscribeEventListenerTopic();
  void unsubscribeUserLocation(const std::vector<std::string>& userIds);

  // Always calls the handler exactly once, on the caller's thread: the
  // client's acceptance when the message was handed to the client; false when
  // nothing was handed (not connected, pub/sub off, unusable ids).
  void publish(const std::string& message, std::function<void(bool)> completionHandler);
  // How a publish that waits for the broker's acknowledgement ended.
  enum class Acknowledgement {
    acknowledged,
    // Nothing was handed over (not connected, publishing off, another user
    // signed in), or the kit closed the connection itself meanwhile.
    notSent,
    // Handed over, and the connection went before the broker acknowledged
    // it: a broker or proxy that ends the connection on a message it will
    // not take (over its size limit) answers so, as does an outage.
    connectionLost,
    // Handed over, and no answer within the acknowledgement timeout: the
    // client ended the connection for it (the broker stopped acknowledging).
    timedOut,
  };
  // Publishes positions taken for `userId` on that user's position topic and
  // waits for the broker's acknowledgement, at most the acknowledgement
  // timeout.  Nothing is sent once another user (or nobody) is signed in: the
  // positions are not theirs.
  Acknowledgement publishAcknowledged(const std::string& message, const std::string& userId);
  // Publishes on the own position topic (QoS 1) and calls the handler exactly
  // once with the broker's answer: true once it acknowledged the message;
  // false when nothing was handed over (at once, on the caller's thread) or
  // the connection went before the acknowledgement (on a client thread).
  // With `userId`, a message taken for that user: it goes on that user's
  // topic, and not at all once another user (or nobody) is signed in.
  // `onLate`: as MqttClient::publish's, called when the acknowledgement is
  // late (the handler still gets the answer later).
  void publishDelivered(const std::string& message, std::function<void(bool)> completionHandler,
                        const std::optional<std::string>& userId = std::nullopt, std::function<void()> onLate = {});

  // On every "connected": renews the followed subscriptions and, when
  // positions are buffered (or held in memory while the store refuses
  // them), replays them in pages on the global queue.  One
  // replay at a time in the process; a request during a replay runs once the
  // current one ends, while still connected.
  void sendOfflineDataIfAny();
  // While connected, positions held in memory (the store refused them) go
  // out now, by the replay, instead of waiting for the next connection.
  void sendHeldIfAny();

  void subscribeAccountShadow(const std::string& operation);
  void subscribeUserShadow(const std::string& operation);
  // A document's switches put in force for `owner`: nothing is done or
  // written once that user has signed out.
  void updateTracking(const std::string& owner);
  void updatePubSub(const std::string& owner);

  // Up, as the main queue last heard from the client's current session.
  bool connected() const { return connection_.load() == Connection::up; }
  // Not up but maybe soon, as the main queue last heard: an attempt is under
  // way or a retry waits (also after a refused login).  A connect posted to
  // the main queue and not yet run is neither connected() nor connecting().
  bool connecting() const;
  // The account shadow's answer on publishing given on the current
  // connection: nothing until the shadow answered since the last
  // "connected" (the stored switch may be an answer of an earlier one).
  std::optional<bool> pubSubAnswerOnThisConnection() const;
  // The last status reported; absent before the first.
  std::optional<int> connectState() const;
  bool replayRunning() const { return replayRunning_.load(); }

  // Knobs for tests and the demo.
  struct Tuning {
    // What the client waits for a publish's acknowledgement before it ends
    // the connection (MqttClientOptions::acknowledgementLimit), the replay's
    // pages included.
    std::chrono::milliseconds acknowledgementTimeout{10000};
    // What a live position's acknowledgement may take before the position is
    // kept in the buffer as well (MqttClientOptions::acknowledgementLateAfter).
    std::chrono::milliseconds acknowledgementLateAfter = platform::MqttClientOptions{}.acknowledgementLateAfter;
    // The client's own backoff unless a test shortens it.
    std::chrono::milliseconds firstRetryDelay = platform::MqttClientOptions{}.firstRetryDelay;
    std::chrono::milliseconds maxRetryDelay = platform::MqttClientOptions{}.maxRetryDelay;
    std::chrono::milliseconds refusedRetryDelay = platform::MqttClientOptions{}.refusedRetryDelay;
    std::chrono::milliseconds maxRefusedRetryDelay = platform::MqttClientOptions{}.maxRefusedRetryDelay;
    std::chrono::milliseconds refusalByClosingAfter = platform::MqttClientOptions{}.refusalByClosingAfter;
    std::chrono::milliseconds outageSaidAfter = platform::MqttClientOptions{}.outageSaidAfter;
    std::string caFile;  // wss: trust these certificates instead of the system's
    // Tests: when set, each status of the registered client is handed here
    // with the task that tells the main queue of it, instead of posting it;
    // the test posts it (or runs it on the main queue) when it likes.
    std::function<void(platform::MqttStatus, std::function<void()> tell)> holdStatusForTesting;
  };
  void setTuning(Tuning tuning);
  Tuning tuning() const;
  // The buffer the replay reads; the process-wide one when none is set.
  void setOfflineBuffer(std::shared_ptr<MQTTDataStorageManager> buffer);
  MQTTDataStorageManager& offlineBuffer() const;
  // The same, kept alive by its holder (the process-wide one is never freed).
  std::shared_ptr<MQTTDataStorageManager> sharedOfflineBuffer() const;
  // Forgets calls not yet decided, waits for a running replay, then drops
  // the client and every flag (tests).
  void resetForTesting();
  // The registered client (tests look at its options).
  std::shared_ptr<platform::MqttClient> client() const;

 private:
  MQTTManager() = default;
  // The options of a client set up now; none when the settings give no
  // usable connection (`unusable` then says why, for the console).
  std::optional<platform::MqttClientOptions> clientOptions(std::string& unusable) const;
  // The state of the client's connection, as the main queue knows it.
  enum class Connection {
    none,        // no session: never connected, closed, or no client
    attempting,  // a connect of the current session is under way
    waiting,     // the current session waits for its retry (after an outage or a refusal)
    up,          // the current session is connected
  };
  // What a call says besides "look again".
  enum class Nudge {
    none,        // a status
    connect,     // connect()
    publishing,  // publishingStarted(): asks as connect() does, while the switch is on
    close,       // disconnect()
    network,     // retryNow()
    renew,       // renewSession()
  };
  // Posts one call to the main queue.
  void post(Nudge nudge);
  // The main queue: records what the call changed, compares and acts.
  void decide(Nudge nudge);
  // Registers a client set up from `options` (none: prints `unusable`); the
  // new client, or null.  Main queue.
  std::shared_ptr<platform::MqttClient> setUp(std::optional<platform::MqttClientOptions> options,
                                              const std::string& unusable);
  // Forgets the session followed: no connection now.
  void followNoSession();
  // Ends the current session (the client stays registered).  Main queue.
  void closeSession();
  void handleStatus(std::uint64_t generation, std::uint64_t session, platform::MqttStatus status);
  void dropClient();
  void startReplay();
  void replayOnce();
  // The account shadow's documents arrive on the client's receive thread,
  // which only keeps the newest waiting one; one task on the global queue
  // applies it.  Documents that came while an earlier one waited replace it:
  // a burst leaves one document to apply, not each stale one in turn.
  struct WaitingAccountShadow {
    // The newest value of each switch among the documents that waited (a
    // switch a newer document leaves out keeps the older one's value, as
    // when each was applied in turn).
    std::optional<bool> locationTracking;
    std::optional<bool> pubSub;
    // Set when one of them answered a "get": its follow-up is due.
    std::optional<std::string> getOperation;
    // The user who subscribed: applied only while still signed in.
    std::string owner;
  };
  void onAccountShadow(const std::string& owner, const std::string& operation, const std::string& payload);
  void applyWaitingAccountShadows();
  void applyAccountShadow(const WaitingAccountShadow& document);
  // Drops the document waiting to be applied: its client was dropped or
  // replaced.
  void forgetWaitingAccountShadow();
  void onUserShadow(const std::string& owner, const std::string& operation, const std::string& payload);
  // One console line when a position finds publishing waiting for the
  // account shadow's first answer.
  void noteWaitForShadow();

  // Guards what other threads read of the connection's owner (the client,
  // its generation) and the knobs; the main queue alone changes the client.
  // Lock order: before the MQTT client's state lock (platform/LockOrder.h).
  mutable platform::Mutex mutex_;
  std::shared_ptr<platform::MqttClient> client_ PELK_GUARDED_BY(mutex_);
  std::uint64_t generation_ PELK_GUARDED_BY(mutex_) = 0;
  Tuning tuning_ PELK_GUARDED_BY(mutex_);
  std::shared_ptr<MQTTDataStorageManager> buffer_ PELK_GUARDED_BY(mutex_);

  // A leaf (platform/LockOrder.h): nothing is taken or called under it.
  mutable platform::Mutex shadowMutex_;
  std::optional<WaitingAccountShadow> shadowWaiting_ PELK_GUARDED_BY(shadowMutex_);
  bool shadowApplyScheduled_ PELK_GUARDED_BY(shadowMutex_) = false;

  // The main queue's own: a connection asked for by connect(), until
  // disconnect(); and the session of the registered client it follows (0:
  // none), whose statuses alone move `connection_`.
  bool asked_ = false;
  std::uint64_t session_ = 0;
  // Written by the main queue only; read anywhere.
  std::atomic<Connection> connection_{Connection::none};
  // Calls posted before a reset for tests are dropped.
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<int> pubSubAnswer_{-1};         // -1 none yet on this connection, else 0 or 1
  std::atomic<bool> shadowWaitNoted_{false};  // the wait for the shadow was said on this connection
  std::atomic<int> connectState_{-1};
  std::atomic<bool> replayRunning_{false};
  std::atomic<bool> replayRequested_{false};
};

}  // namespace pelk

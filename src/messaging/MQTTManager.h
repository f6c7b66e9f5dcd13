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

  // Registers a new client when a user id is stored; the previous client is
  // closed.  Each connect attempt of the client logs in with credentials of
  // its own time stamp.  Nothing without a user id or without a usable
  // endpoint (console line).
  void initialiseMQTT();
  // Opens the connection.  One connection at a time: a connection that is up
  // or being attempted is joined, one waiting for its retry tries at once
  // (see retryNow()).  Sets up a new client when the endpoint or the user
  // changed since the registered one was set up (a connection that is up
  // keeps its set-up: a connect asked for once it is down takes the change),
  // else the registered client connects again.  Nothing when no user id is
  // stored.  The outcome arrives as statuses.
  void connect();
  // When connected: closes the connection on the global queue and reconnects
  // at once while "LocationPublisher" is on and a user id is stored (read
  // after connected() turned false there, so a start of publishing made
  // meanwhile is either seen by it or connects by itself).  When a
  // connection is being attempted (connecting()) and would not be made again
  // at once (the switch off, or no user id), it is stopped in the same way:
  // a stop during an outage or a refused login leaves no retry behind.  With
  // no user id stored (after logout) the registered client is dropped.
  void disconnect();
  // A connection that is wanted but down tries again at once instead of at
  // the end of its retry wait (the network came back); nothing while
  // connected, while an attempt is under way or while the wait follows a
  // refused login.
  void retryNow();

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
    // Handed over, and no answer within the acknowledgement timeout.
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
  void publishDelivered(const std::string& message, std::function<void(bool)> completionHandler,
                        const std::optional<std::string>& userId = std::nullopt);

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
  void updateTracking();
  void updatePubSub();

  bool connected() const { return connected_.load(); }
  // A connection is wanted but not up as far as the kit has heard: an attempt
  // is under way or a retry waits (also after a refused login), or the
  // client is up and the main queue not yet told; or a close queued by
  // disconnect() has not yet decided whether to reconnect.  False once
  // disconnected.  With connected(), what a stop of publishing looks at: a
  // connection it would otherwise miss stays up with the switch off.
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
    std::chrono::milliseconds acknowledgementTimeout{10000};
    // The client's own backoff unless a test shortens it.
    std::chrono::milliseconds firstRetryDelay = platform::MqttClientOptions{}.firstRetryDelay;
    std::chrono::milliseconds maxRetryDelay = platform::MqttClientOptions{}.maxRetryDelay;
    std::chrono::milliseconds refusedRetryDelay = platform::MqttClientOptions{}.refusedRetryDelay;
    std::chrono::milliseconds maxRefusedRetryDelay = platform::MqttClientOptions{}.maxRefusedRetryDelay;
    std::string caFile;  // wss: trust these certificates instead of the system's
  };
  void setTuning(Tuning tuning);
  Tuning tuning() const;
  // The buffer the replay reads; the process-wide one when none is set.
  void setOfflineBuffer(std::shared_ptr<MQTTDataStorageManager> buffer);
  MQTTDataStorageManager& offlineBuffer() const;
  // The same, kept alive by its holder (the process-wide one is never freed).
  std::shared_ptr<MQTTDataStorageManager> sharedOfflineBuffer() const;
  // Waits for queued disconnects and a running replay, then drops the client
  // and every flag (tests).
  void resetForTesting();
  // The registered client (tests look at its options).
  std::shared_ptr<platform::MqttClient> client() const;

 private:
  MQTTManager() = default;
  // The options of a client set up now; none when the settings give no
  // usable connection (`unusable` then says why, for the console).
  std::optional<platform::MqttClientOptions> clientOptions(std::string& unusable) const;
  // initialiseMQTT(); the new client, or null.
  std::shared_ptr<platform::MqttClient> setUp() PELK_REQUIRES(connectMutex_);
  void handleStatus(std::uint64_t generation, platform::MqttStatus status);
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
  };
  void onAccountShadow(const std::string& operation, const std::string& payload);
  void applyWaitingAccountShadows();
  void applyAccountShadow(const WaitingAccountShadow& document);
  // Drops the document waiting to be applied: its client was dropped or
  // replaced.
  void forgetWaitingAccountShadow();
  void onUserShadow(const std::string& operation, const std::string& payload);
  // One console line when a position finds publishing waiting for the
  // account shadow's first answer.
  void noteWaitForShadow();

  // Held across a disconnect's look at the connection and across its close
  // task (the close, the switch's reading and the reconnect it may make), so
  // that a stop of publishing never looks in between: a close that read the
  // switch on and reconnects is then seen by the stop as a connection to
  // close.  Lock order: before connectMutex_ (platform/LockOrder.h).
  platform::Mutex closeMutex_;
  // Held while a connect or set-up decides which client connects, so that
  // two at once never register a client each.  Lock order: before the MQTT
  // values fixed at first use, mutex_ and the settings (platform/LockOrder.h).
  platform::Mutex connectMutex_;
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

  std::atomic<bool> connected_{false};
  // Set once the broker's refusal of this client was reported; the retries
  // that follow it stay quiet until a connection is made.
  std::atomic<bool> refusalReported_{false};
  std::atomic<int> pubSubAnswer_{-1};         // -1 none yet on this connection, else 0 or 1
  std::atomic<bool> shadowWaitNoted_{false};  // the wait for the shadow was said on this connection
  std::atomic<int> connectState_{-1};
  std::atomic<bool> replayRunning_{false};
  std::atomic<bool> replayRequested_{false};
  std::atomic<int> pendingTasks_{0};  // disconnects queued on the global queue
};

}  // namespace pelk

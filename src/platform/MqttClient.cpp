#include "platform/MqttClient.h"

#include <MQTTAsync.h>
#include <dirent.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <random>
#include <set>
#include <sstream>
#include <optional>

#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "platform/EndpointProbe.h"
#include "platform/ExitWork.h"
#include "platform/MqttFailureJudge.h"
#include "platform/ProcessOwner.h"
#include "platform/ThreadSafety.h"

namespace pelk::platform {
namespace {

// Set once when something has happened; waited for with a time limit.
class Signal {
 public:
  void set() {
    {
      LockGuard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds timeout) {
    UniqueLock lock(mutex_);
    return lock.waitFor(cv_, timeout, [&]() PELK_REQUIRES(mutex_) { return set_; });
  }

 private:
  // Lock order: a leaf (platform/LockOrder.h).
  Mutex mutex_;
  std::condition_variable cv_;
  bool set_ PELK_GUARDED_BY(mutex_) = false;
};

// Paho hands back a context pointer with every callback.  It never carries a
// pointer of ours: it carries a ticket number that is looked up here, so a
// callback that arrives after its client or handle is gone finds nothing.
struct Ticket {
  enum class Kind { handle, connect, publish, disconnect };
  std::weak_ptr<MqttClient::State> state;
  std::uint64_t handleId = 0;
  Kind kind = Kind::handle;
  std::uint64_t generation = 0;
  // Set when the operation answered: the connect's outcome, the disconnect's end.
  std::shared_ptr<Signal> answered;
};

class Registry {
 public:
  std::uint64_t add(Ticket ticket) {
    LockGuard lock(mutex_);
    const std::uint64_t id = ++next_;
    tickets_.emplace(id, std::move(ticket));
    return id;
  }
  std::optional<Ticket> find(std::uint64_t id) {
    LockGuard lock(mutex_);
    auto it = tickets_.find(id);
    if (it == tickets_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Ticket> take(std::uint64_t id) {
    LockGuard lock(mutex_);
    auto it = tickets_.find(id);
    if (it == tickets_.end()) return std::nullopt;
    Ticket t = std::move(it->second);
    tickets_.erase(it);
    return t;
  }
  void eraseHandle(std::uint64_t handleId) {
    LockGuard lock(mutex_);
    std::erase_if(tickets_, [&](const auto& entry) {
      return entry.second.handleId == handleId && entry.second.kind != Ticket::Kind::disconnect;
    });
  }

 private:
  // Lock order: a leaf (platform/LockOrder.h).
  Mutex mutex_;
  std::uint64_t next_ PELK_GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, Ticket> tickets_ PELK_GUARDED_BY(mutex_);
};

// Outlives every thread that may still deliver a callback at exit.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

void* toContext(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }
std::uint64_t fromContext(void* context) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
}

// Every Paho handle alive in the process.  Paho's threads run while any
// handle exists and use OpenSSL (also for the WebSocket handshake); at exit the
// handles are destroyed, which stops those threads, before OpenSSL's own exit
// handler frees what they use.
struct LiveHandles {
  // Lock order: a leaf (platform/LockOrder.h).
  Mutex mutex;
  std::condition_variable cv;
  std::map<MQTTAsync, std::weak_ptr<MqttClient::State>> handles PELK_GUARDED_BY(mutex);
  // What the library reads through a handle without copying it (the WebSocket
  // headers of its connect), kept until the handle is destroyed: a client may
  // be gone while a handle whose connect never answered still connects.
  std::map<MQTTAsync, std::shared_ptr<const void>> pinned PELK_GUARDED_BY(mutex);
  int closing PELK_GUARDED_BY(mutex) = 0;  // handles taken out and being destroyed
  bool exiting PELK_GUARDED_BY(mutex) = false;
};
LiveHandles& liveHandles() {
  static auto* l = new LiveHandles();
  return *l;
}
// Of LiveHandles::closing, the closes under way on this thread: a handler a
// close calls (the status "disconnected") may end the process, and the exit
// must not wait for the close it interrupted.
thread_local int closingHere = 0;
// The client whose lost deliveries this thread is answering now
// (answerFailures): a publish made by one of those answers is not queued
// behind them, or an answer that publishes again keeps the answering going
// for ever.
thread_local const void* answeringHere = nullptr;

// Held while a Paho handle is made or destroyed, so that one is never made
// while another is being destroyed.  When the last handle of the process
// goes, the library stops its threads and frees its shared state, letting go
// of its own lock while it waits for them; a handle made or connected on
// another thread in that moment is caught in the teardown.  Also held around
// the calls into a handle that the exit may destroy meanwhile.  Nothing of
// ours is called under it: the library calls back on its own threads, which
// never take it.
// Lock order: taken with no lock of ours held; takes only the handle
// registry (platform/LockOrder.h).
Mutex& handleLifecycleMutex() {
  static auto* m = new Mutex();
  return *m;
}
void destroyLiveHandlesAtExit();

bool hasControlCharacters(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A topic as it goes into a console line: no longer than a line should be
// (Console::print escapes its control characters).
std::string printableTopic(const std::string& topic) {
  constexpr std::size_t kLongest = 200;
  return topic.size() > kLongest ? topic.substr(0, kLongest) + "..." : topic;
}

// Whether a socket can be made now.  An attempt whose own socket could not be
// made fails as quickly as one that met nothing listening, and the library
// tells the two apart by nothing it reports.
FailedAttempt::Descriptors descriptorsLeft() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return FailedAttempt::Descriptors::enough;
  }
  if (errno == EMFILE) return FailedAttempt::Descriptors::processLimit;
  if (errno == ENFILE) return FailedAttempt::Descriptors::systemLimit;
  return FailedAttempt::Descriptors::enough;
}

}  // namespace

struct MqttClient::State : std::enable_shared_from_this<MqttClient::State> {
  explicit State(MqttClientOptions o)
      : options(std::move(o)), control(Dispatch::makeSerial("pelk.mqtt.control", "pelk-mqtt-ctl")) {
    auto block = std::make_shared<Headers>();
    block->pairs = options.httpHeaders;
    for (const auto& [name, value] : block->pairs) block->array.push_back({name.c_str(), value.c_str()});
    block->array.push_back({nullptr, nullptr});
    headers = std::move(block);
    random.seed(std::random_device{}());
  }

  const MqttClientOptions options;
  const AttemptRules rules{options.serverUri,
                           options.firstRetryDelay,
                           options.maxRetryDelay,
                           options.refusedRetryDelay,
                           options.maxRefusedRetryDelay,
                           std::chrono::seconds(options.connectTimeoutSeconds),
                           options.refusalByClosingAfter,
                           options.outageSaidAfter};
  // The library keeps a pointer to the headers of a connect, not a copy.
  struct Headers {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<MQTTAsync_nameValue> array;
  };
  std::shared_ptr<const Headers> headers;
  const std::shared_ptr<Queue> control;

  // Lock order: after MQTTManager's lock; waits for the handle's users (platform/LockOrder.h).
  mutable Mutex mutex;
  StatusHandler statusHandler PELK_GUARDED_BY(mutex);
  std::map<std::string, MessageHandler> subscriptions PELK_GUARDED_BY(mutex);
  // Topics a message came on with no handler, said once each on the console
  // (a broker that rewrites characters of a topic delivers under another
  // one).  Bounded: a broker sending thousands of topics is said up to here.
  static constexpr std::size_t kUnhandledTopicsSaid = 100;
  std::set<std::string> unhandledTopics PELK_GUARDED_BY(mutex);
  // Topics unsubscribed lately: messages the broker sent before it took the
  // unsubscribe still arrive and are dropped without a word.
  static constexpr std::size_t kRecentlyUnsubscribed = 64;
  std::deque<std::string> recentlyUnsubscribed PELK_GUARDED_BY(mutex);
  // A publish's handler, from publish() until it is answered.
  struct PendingDelivery {
    DeliveryHandler handler;
    // publish() is still handing the message over: a loss of the connection
    // meanwhile only marks it `lost`, and publish() answers it (once) when the
    // library has taken the message or refused it.
    bool handingOver = false;
    bool lost = false;
    bool late = false;  // lost because the connection was ended for a missing acknowledgement
    std::chrono::steady_clock::time_point handedAt;
    std::function<void()> onLate;  // until called
  };
  std::map<std::uint64_t, PendingDelivery> deliveries PELK_GUARDED_BY(mutex);
  // Deliveries the connection can no longer acknowledge, being answered in
  // turn by the thread that found them so (failDeliveries).
  struct Failing {
    std::uint64_t ticket = 0;
    DeliveryHandler handler;
    bool late = false;
  };
  std::deque<Failing> failing PELK_GUARDED_BY(mutex);
  bool answeringFailures PELK_GUARDED_BY(mutex) = false;
  bool failingLate PELK_GUARDED_BY(mutex) = false;  // of the deliveries being answered
  // The last acknowledgement of a publish: while they come, a long queue of
  // publishes over a slow link is progress, not a broker that stopped.
  std::chrono::steady_clock::time_point lastAcknowledged PELK_GUARDED_BY(mutex);
  // The look at the waiting deliveries scheduled on the control thread: when
  // it runs, and its ticket (an earlier one that still runs does nothing).
  std::optional<std::chrono::steady_clock::time_point> watchAt PELK_GUARDED_BY(mutex);
  std::uint64_t watchTicket PELK_GUARDED_BY(mutex) = 0;
  // The line on a broker that stopped acknowledging was said; again only
  // after a publish was acknowledged.
  bool unacknowledgedSaid PELK_GUARDED_BY(mutex) = false;
  bool wanted PELK_GUARDED_BY(mutex) = false;
  std::uint64_t generation PELK_GUARDED_BY(mutex) = 0;
  // The failed attempts since the last connection, as the judgement of the
  // next one reads them (MqttFailureJudge.h), and the generation they are of:
  // a generation (connect() after disconnect()) starts a row afresh.
  AttemptRow row PELK_GUARDED_BY(mutex);
  std::uint64_t rowGeneration PELK_GUARDED_BY(mutex) = 0;
  // The retry now scheduled follows a refused login (retryNow() leaves that
  // wait alone).
  bool waitingOutRefusal PELK_GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point attemptStarted PELK_GUARDED_BY(mutex);
  std::minstd_rand random PELK_GUARDED_BY(mutex);
  // A connect is under way: from the request to Paho until it reports the
  // connection or its failure (or the handle goes).
  bool attempting PELK_GUARDED_BY(mutex) = false;
  // The registry ticket of that connect.  Paho may still call its failure
  // handler when the connection it made is lost later, beside the lost
  // handler: once connected, the ticket is dropped so the loss counts once.
  std::uint64_t connectTicket PELK_GUARDED_BY(mutex) = 0;
  // The session (the generation of its connect()) of the attempt under way or
  // last made, and of the connection that is up: the statuses name them.
  std::uint64_t attemptSession PELK_GUARDED_BY(mutex) = 0;
  std::uint64_t connectedSession PELK_GUARDED_BY(mutex) = 0;
  // Set when that connect answered (connected or failed).  Until then the
  // library's threads still use the handle, which is not destroyed before.
  std::shared_ptr<Signal> connectAnswered PELK_GUARDED_BY(mutex);
  // The one scheduled attempt that may still run: each new schedule, and each
  // attempt made at once, takes the place of the one before.
  std::uint64_t retryTicket PELK_GUARDED_BY(mutex) = 0;

  std::atomic<int> status{static_cast<int>(MqttStatus::unknown)};
  std::atomic<bool> connected{false};

  // The Paho handle.  Callers into Paho count as users
  // and hold no lock of ours during the call (Paho calls back with locks of
  // its own held); the control thread takes the handle away, waits for the
  // users to leave, then destroys it with no lock held.
  MQTTAsync handle PELK_GUARDED_BY(mutex) = nullptr;
  int handleUsers PELK_GUARDED_BY(mutex) = 0;
  std::condition_variable usersLeft;
  std::atomic<std::uint64_t> handleId{0};

  // One use of the handle; empty when there is none.
  class Use {
   public:
    explicit Use(State& s) : s_(s) {
      LockGuard lock(s_.mutex);
      h_ = s_.handle;
      if (h_) ++s_.handleUsers;
    }
    ~Use() {
      if (!h_) return;
      {
        LockGuard lock(s_.mutex);
        --s_.handleUsers;
      }
      s_.usersLeft.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    MQTTAsync get() const { return h_; }

   private:
    State& s_;
    MQTTAsync h_ = nullptr;
  };

  // Takes the handle away once no call into it is running.
  MQTTAsync takeHandle(MQTTAsync expected = nullptr) {
    UniqueLock lock(mutex);
    if (!handle || (expected && handle != expected)) return nullptr;
    MQTTAsync h = std::exchange(handle, nullptr);
    handleId.store(0);
    lock.wait(usersLeft, [&]() PELK_REQUIRES(mutex) { return handleUsers == 0; });
    return h;
  }

  bool secure() const { return startsWith(options.serverUri, "wss://"); }

  // `session`: the connect() whose connection or attempt this is about.
  void report(MqttStatus s, std::uint64_t session) {
    status.store(static_cast<int>(s));
    StatusHandler handler;
    {
      LockGuard lock(mutex);
      handler = statusHandler;
    }
    if (handler) handler(s, session);
  }

  // Answers every delivery the connection can no longer acknowledge, in the
  // order they were handed over; one being handed over is marked and answered
  // in its turn when its publish() ends.  The connection counts as down from
  // here.  A publish with a handler made while these are being answered is
  // answered after them (see publish()): a caller that keeps what was not
  // delivered keeps it in the order it was handed over.  `late`: the
  // connection is being ended for a missing acknowledgement.
  void failDeliveries(bool late = false) {
    {
      LockGuard lock(mutex);
      if (!takeFailures(late)) return;  // another thread answers them, and these after its own
    }
    answerFailures();
  }

  // Marks the connection down and queues what waits on it to be answered;
  // true when the caller is to answer them (answerFailures), false when
  // another thread already does.
  bool takeFailures(bool late) PELK_REQUIRES(mutex) {
    connected.store(false);
    failingLate = late;
    for (auto it = deliveries.begin(); it != deliveries.end();) {
      if (it->second.handingOver) {
        it->second.lost = true;
        it->second.late = late;
        ++it;
        continue;
      }
      failing.push_back({it->first, std::move(it->second.handler), late});
      it = deliveries.erase(it);
    }
    return !std::exchange(answeringFailures, true);
  }

  void answerFailures() {
    while (true) {
      Failing next;
      {
        LockGuard lock(mutex);
        if (failing.empty()) {
          answeringFailures = false;
          return;
        }
        next = std::move(failing.front());
        failing.pop_front();
      }
      registry().take(next.ticket);
      if (!next.handler) continue;
      const void* outer = std::exchange(answeringHere, this);
      next.handler(Delivery{false, next.late});
      answeringHere = outer;
    }
  }

  void deliver(std::uint64_t ticket, bool acknowledged) {
    DeliveryHandler handler;
    {
      LockGuard lock(mutex);
      auto it = deliveries.find(ticket);
      if (it == deliveries.end()) return;
      if (!acknowledged) {
        // The library gives up a publish only with its connection, and
        // answers the others one at a time before it reports the loss: all
        // are answered as at the loss, in the order they were handed over,
        // and one made meanwhile after them.  One the loss already marked is
        // answered by its publish().
        if (it->second.lost || !takeFailures(/*late=*/false)) return;  // another thread answers them
      } else {
        handler = std::move(it->second.handler);
        deliveries.erase(it);
        lastAcknowledged = std::chrono::steady_clock::now();
        unacknowledgedSaid = false;
      }
    }
    if (!acknowledged) {
      answerFailures();
      return;
    }
    if (handler) handler(Delivery{true, false});
  }

  // Schedules the look at the waiting deliveries at `at`, unless one is
  // scheduled as soon; answers the ticket of a look to schedule, or 0.
  std::uint64_t watchBy(std::chrono::steady_clock::time_point at) PELK_REQUIRES(mutex) {
    if (watchAt && *watchAt <= at) return 0;
    watchAt = at;
    return ++watchTicket;
  }
  void scheduleWatch(std::uint64_t ticket, std::chrono::steady_clock::time_point at) {
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
    control->asyncAfter(std::max(delay, std::chrono::milliseconds(0)), [weak = weak_from_this(), ticket] {
      if (auto s = weak.lock()) s->watchDeliveries(ticket);
    });
  }

  // Control thread: calls the `onLate` of each delivery waited for past
  // acknowledgementLateAfter, and ends the connection when a delivery waited
  // past acknowledgementLimit with nothing acknowledged meanwhile.  Looks
  // again at the next such moment while deliveries wait.
  void watchDeliveries(std::uint64_t ticket) {
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    const auto limit = options.acknowledgementLimit;
    std::vector<std::function<void()>> late;
    std::optional<steady_clock::time_point> next;
    const auto lookAt = [&](steady_clock::time_point at) { next = next ? std::min(*next, at) : at; };
    bool overdue = false;
    std::uint64_t session;
    std::uint64_t again = 0;
    {
      LockGuard lock(mutex);
      if (ticket != watchTicket) return;  // another look took its place
      watchAt.reset();
      // Down: the loss answered them all, or answers them now.
      if (!connected.load()) return;
      for (auto& [ticket, waiting] : deliveries) {
        if (waiting.onLate) {
          const auto at = waiting.handedAt + options.acknowledgementLateAfter;
          if (now >= at) {
            late.push_back(std::exchange(waiting.onLate, {}));
          } else {
            lookAt(at);
          }
        }
        if (limit.count() > 0) {
          const auto due = std::max(waiting.handedAt, lastAcknowledged) + limit;
          if (now >= due) {
            overdue = true;
          } else {
            lookAt(due);
          }
        }
      }
      if (!overdue && next) again = watchBy(*next);
      session = connectedSession;
    }
    if (again != 0) scheduleWatch(again, *next);
    for (auto& onLate : late) onLate();
    if (overdue) endUnacknowledgedConnection(session);
  }

  // Control thread: the broker keeps the connection and acknowledges
  // nothing.  The connection is ended as a lost one: what waited is answered
  // (late), the handle closed, and the loss judged as any other (a new
  // connection at the outage's pace).
  void endUnacknowledgedConnection(std::uint64_t session) {
    bool say = false;
    std::vector<std::function<void()>> late;
    std::optional<std::uint64_t> waitForEarlier;
    const auto soon = std::chrono::steady_clock::now() + options.acknowledgementLateAfter;
    {
      LockGuard lock(mutex);
      if (!wanted || session != generation) return;
      // Lost meanwhile: the loss answers what waited and makes it again.
      if (!connected.load()) return;
      if (answeringFailures) {
        // An earlier connection's publishes are still being answered (and
        // kept by their callers): they are older, so the end waits for them.
        waitForEarlier = watchBy(soon);
      } else {
        say = !std::exchange(unacknowledgedSaid, true);
        // What waits is kept first, in the order it was handed over, and
        // only then answered: from here the connection takes no publish, and
        // one handed meanwhile (or one whose hand-over ends meanwhile) is
        // answered after these, so that its caller keeps it after them.
        for (auto& [ticket, waiting] : deliveries) {
          if (waiting.onLate) late.push_back(std::exchange(waiting.onLate, {}));
        }
        takeFailures(/*late=*/true);
      }
    }
    if (waitForEarlier) {
      if (*waitForEarlier != 0) scheduleWatch(*waitForEarlier, soon);
      return;
    }
    if (say) {
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(options.acknowledgementLimit);
      std::ostringstream line;
      line << "MQTT broker at " << options.serverUri << " acknowledged no publish for " << seconds.count()
           << " s while the connection stayed up; it is made again, unacknowledged positions wait in the buffer";
      Console::print(line.str(), Console::Level::Warning);
    }
    for (auto& onLate : late) onLate();
    answerFailures();
    closeHandle(/*reportStatus=*/false);
    conclude(session, FailedAttempt::of(FailedAttempt::Ending::lost), std::nullopt, /*attemptOver=*/true);
  }

  // The end of publish()'s hand-over of a message with a delivery handler;
  // answers what publish() answers.  A message the library refused takes its
  // handler back unanswered; one it took after the connection was reported
  // lost is answered false here, the loss having left it alone (or queued
  // behind the loss's answers while they are still being given).
  // `disconnected`: the library refused it for a connection it saw go before
  // it answered the publishes waiting there and reported the loss.
  bool handedOver(std::uint64_t ticket, bool sent, bool disconnected) {
    DeliveryHandler lost;
    bool late = false;
    bool queued = false;
    bool answerHere = false;
    {
      LockGuard lock(mutex);
      auto it = deliveries.find(ticket);
      // Already answered by the library: only a message it took is.
      if (it == deliveries.end()) return sent;
      if (sent && !it->second.lost) {
        it->second.handingOver = false;
        return true;
      }
      // The loss starts here: the older ones are answered first.
      if (disconnected && !it->second.lost) answerHere = takeFailures(/*late=*/false);
      late = it->second.late;
      if (it->second.lost && answeringFailures) {
        // The deliveries handed before it are still being answered: it is
        // answered in its turn (taken or not), not ahead of them, so that a
        // caller keeping what was not delivered keeps it after them.
        const auto at =
            std::find_if(failing.begin(), failing.end(), [ticket](const Failing& f) { return f.ticket > ticket; });
        failing.insert(at, Failing{ticket, std::move(it->second.handler), late});
        queued = true;
      } else if (sent) {
        lost = std::move(it->second.handler);
      }
      deliveries.erase(it);
    }
    if (answerHere) answerFailures();
    if (queued) return true;
    registry().take(ticket);
    if (lost) lost(Delivery{false, late});
    return sent;
  }

  bool current(std::uint64_t id) const { return id != 0 && handleId.load() == id; }

  // ---- Control thread ----

  bool ensureHandle() {
    {
      LockGuard lock(mutex);
      if (handle) return true;
    }
    {
      LockGuard lock(liveHandles().mutex);
      if (liveHandles().exiting) return false;
    }
    MQTTAsync h = nullptr;
    MQTTAsync_createOptions createOptions = MQTTAsync_createOptions_initializer;
    createOptions.MQTTVersion = MQTTVERSION_3_1_1;
    int created;
    {
      LockGuard lifecycle(handleLifecycleMutex());
      created = MQTTAsync_createWithOptions(&h, options.serverUri.c_str(), options.clientId.c_str(),
                                            MQTTCLIENT_PERSISTENCE_NONE, nullptr, &createOptions);
    }
    if (created != MQTTASYNC_SUCCESS) return false;
    {
      // The library's threads and connections are this process's.
      ProcessOwner::claim();
      ExitWork::at(ExitWork::Step::mqttHandles, &destroyLiveHandlesAtExit);
      LockGuard lock(liveHandles().mutex);
      liveHandles().handles.emplace(h, weak_from_this());
      liveHandles().pinned.emplace(h, headers);
    }
    const std::uint64_t id = registry().add(Ticket{weak_from_this(), 0, Ticket::Kind::handle, 0, {}});
    MQTTAsync_setCallbacks(h, toContext(id), &State::onConnectionLost, &State::onMessage, nullptr);
    MQTTAsync_setConnected(h, toContext(id), &State::onConnected);
    {
      LockGuard lock(mutex);
      handle = h;
      handleId.store(id);
    }
    return true;
  }

  // The row of generation `gen`, started afresh when it is another's.
  AttemptRow& rowOf(std::uint64_t gen) PELK_REQUIRES(mutex) {
    if (rowGeneration != gen) {
      row = row.afresh();
      rowGeneration = gen;
    }
    return row;
  }

  void startConnect(std::uint64_t gen, std::uint64_t retry) {
    {
      LockGuard lock(mutex);
      if (!wanted || gen != generation || retry != retryTicket || attempting) return;
      waitingOutRefusal = false;
      rowOf(gen);
    }
    if (connected.load()) return;
    if (!ensureHandle()) {
      conclude(gen, FailedAttempt::of(FailedAttempt::Ending::notStarted), std::nullopt, /*attemptOver=*/false);
      return;
    }
    report(MqttStatus::connecting, gen);

    // The library copies the user name and password of a connect.
    std::string username = options.username;
    std::string password = options.password;
    if (options.login) {
      auto [freshUsername, freshPassword] = options.login();
      if (freshUsername.find('\0') == std::string::npos && freshPassword.find('\0') == std::string::npos) {
        username = std::move(freshUsername);
        password = std::move(freshPassword);
      }
    }
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer_ws;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.cleansession = options.cleanSession ? 1 : 0;
    opts.keepAliveInterval = options.keepAliveSeconds;
    opts.connectTimeout = options.connectTimeoutSeconds;
    opts.automaticReconnect = 0;  // reconnection is ours, with the same backoff as a failed connect
    opts.username = username.empty() ? nullptr : username.c_str();
    opts.password = password.empty() ? nullptr : password.c_str();
    opts.httpHeaders = headers->array.size() > 1 ? headers->array.data() : nullptr;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (secure()) {
      ssl.enableServerCertAuth = 1;
      ssl.verify = 1;
      ssl.trustStore = options.caFile.empty() ? nullptr : options.caFile.c_str();
      ssl.disableDefaultTrustStore = options.caFile.empty() ? 0 : 1;
      opts.ssl = &ssl;
    }
    const std::uint64_t hid = handleId.load();
    auto answered = std::make_shared<Signal>();
    const std::uint64_t ticket = registry().add(Ticket{weak_from_this(), hid, Ticket::Kind::connect, gen, answered});
    opts.onFailure = &State::onConnectFailure;
    opts.context = toContext(ticket);

    {
      LockGuard lock(mutex);
      attempting = true;
      attemptSession = gen;
      attemptStarted = std::chrono::steady_clock::now();
      connectTicket = ticket;
      connectAnswered = answered;
    }
    // No attempt starts once the exit has begun: the exit destroys the handle
    // as soon as the attempt it saw has answered, and one started after it
    // looked would still be using the handle on the library's threads.  The
    // signal is installed above first, so an exit that looks after this
    // check waits for this attempt's answer.
    bool exiting;
    {
      LockGuard lock(liveHandles().mutex);
      exiting = liveHandles().exiting;
    }
    if (exiting) {
      registry().take(ticket);
      answered->set();
      attemptEnded();
      return;
    }
    int rc;
    {
      Use use(*this);
      rc = use.get() ? MQTTAsync_connect(use.get(), &opts) : MQTTASYNC_FAILURE;
    }
    if (rc != MQTTASYNC_SUCCESS) {
      registry().take(ticket);
      conclude(gen,
               FailedAttempt::of(rc == MQTTASYNC_BAD_PROTOCOL ? FailedAttempt::Ending::badProtocol
                                                              : FailedAttempt::Ending::notStarted),
               std::nullopt, /*attemptOver=*/true);
    }
  }

  // A failed attempt of generation `gen`, or a lost connection: judged
  // (judgeFailedAttempt), and the verdict carried out: the endpoint probed
  // first, or the line said, the status reported and the next attempt
  // scheduled.  `answer`: what the endpoint answered when it was probed.
  // `attemptOver`: the attempt under way ended; it is marked so together with
  // the schedule, so that nothing can start between the two.
  void conclude(std::uint64_t gen, const FailedAttempt& attempt, const std::optional<EndpointAnswer>& answer,
                bool attemptOver) {
    FailureVerdict verdict;
    {
      LockGuard lock(mutex);
      // An attempt of an earlier generation was ended by the close that
      // ended the generation; one of this generation may be under way now.
      if (!wanted || gen != generation) return;
      verdict = judgeFailedAttempt(attempt, answer, rowOf(gen), rules);
      if (!verdict.probe) row = verdict.row;
    }
    if (verdict.probe) {
      probeEndpointThenConclude(gen, attempt);
      return;
    }
    if (!verdict.say.empty()) Console::print(verdict.say, verdict.sayLevel);
    report(verdict.status, gen);
    std::chrono::milliseconds delay = verdict.wait;
    std::uint64_t retry;
    {
      LockGuard lock(mutex);
      if (!wanted || gen != generation) return;
      if (attemptOver) attempting = false;
      waitingOutRefusal = verdict.pace == FailureVerdict::Pace::refusal;
      // Up to a quarter off, never longer: the bound of the wait holds.
      if (const auto spread = verdict.spread.count(); spread > 0) {
        delay -=
            std::chrono::milliseconds(std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, spread)(random));
      }
      delay = std::max(delay, std::chrono::milliseconds(0));
      retry = ++retryTicket;
    }
    control->asyncAfter(delay, [weak = weak_from_this(), gen, retry] {
      if (auto s = weak.lock()) s->startConnect(gen, retry);
    });
  }

  // An attempt now in place of the scheduled one, unless one is under way.
  void tryNow(std::uint64_t gen) {
    std::uint64_t retry;
    {
      LockGuard lock(mutex);
      if (!wanted || gen != generation || attempting || waitingOutRefusal || connected.load()) return;
      row.outageSteps = 0;
      retry = ++retryTicket;
    }
    startConnect(gen, retry);
  }

  void attemptEnded() {
    LockGuard lock(mutex);
    attempting = false;
    connectTicket = 0;
  }

  // Calls `call` with the library's handle lock held, unless the exit has
  // destroyed `h` meanwhile (it destroys the handles still registered, under
  // that lock).  False when `h` is gone.
  static bool whileRegistered(MQTTAsync h, const std::function<void()>& call) {
    LockGuard lifecycle(handleLifecycleMutex());
    {
      auto& live = liveHandles();
      LockGuard lock(live.mutex);
      if (live.handles.count(h) == 0) return false;
    }
    call();
    return true;
  }

  // Asks the library to disconnect `h` (connected) and waits briefly for
  // its answer.
  void disconnectAndWait(MQTTAsync h, std::uint64_t id) {
    auto answered = std::make_shared<Signal>();
    const std::uint64_t ticket = registry().add(Ticket{weak_from_this(), id, Ticket::Kind::disconnect, 0, answered});
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 1000;
    opts.onSuccess = &State::onDisconnectDone;
    opts.onFailure = &State::onDisconnectFailed;
    opts.context = toContext(ticket);
    bool accepted = false;
    whileRegistered(h, [&] { accepted = MQTTAsync_disconnect(h, &opts) == MQTTASYNC_SUCCESS; });
    if (accepted) answered->waitFor(std::chrono::milliseconds(2000));
    registry().take(ticket);
  }

  // A connect under way uses the handle on the library's threads until it
  // answers (connected or failed); destroying the handle before frees what
  // those threads still read.  The library takes no disconnect before it is
  // connected, so the connect is waited out: it answers within its own time
  // limit.  False when it has not answered by then (the library is stuck), or
  // the handle went at exit.
  bool waitForConnectAnswer(MQTTAsync h, const std::shared_ptr<Signal>& answered) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.connectTimeoutSeconds + 2);
    while (!answered->waitFor(std::chrono::milliseconds(100))) {
      bool nowConnected = false;
      if (!whileRegistered(h, [&] { nowConnected = MQTTAsync_isConnected(h) != 0; })) return false;
      // Connected: the connect is over for the library; the connection is
      // closed as any other.
      if (nowConnected) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
  }

  // Disconnects (briefly waiting for the broker) and destroys the handle.  A
  // connect under way is waited out first: the handle is destroyed only once
  // the library is done with it.  The handle stays registered until then, so
  // that an exit meanwhile still finds it (and destroys it once its connect
  // answered).
  // `session`: the one being closed, named in its "disconnected".
  void closeHandle(bool reportStatus, std::uint64_t session = 0) {
    const std::uint64_t id = handleId.load();
    std::shared_ptr<Signal> connectUnderWay;
    {
      LockGuard lock(mutex);
      if (attempting) connectUnderWay = connectAnswered;
    }
    MQTTAsync h = takeHandle();
    const bool wasConnected = connected.exchange(false);
    auto& live = liveHandles();
    if (h) {
      LockGuard lock(live.mutex);
      if (live.handles.count(h) == 0) {
        h = nullptr;  // already destroyed at exit
      } else {
        ++live.closing;
        ++closingHere;
      }
    }
    auto settle = [&] {
      attemptEnded();
      failDeliveries();
      if (reportStatus && (wasConnected || status.load() != static_cast<int>(MqttStatus::disconnected))) {
        report(MqttStatus::disconnected, session);
      }
    };
    // The connect may take up to its time limit to answer: the client is
    // closed for its user at once.
    if (connectUnderWay) settle();
    if (h) {
      const bool answered = !connectUnderWay || waitForConnectAnswer(h, connectUnderWay);
      if (answered) {
        bool stillConnected = false;
        whileRegistered(h, [&] { stillConnected = MQTTAsync_isConnected(h) != 0; });
        if (stillConnected) disconnectAndWait(h, id);
      }
      // No callback of this handle reaches a handler any more: what waited
      // for one is answered by settle(), outside the library.
      registry().eraseHandle(id);
      registry().take(id);
      if (answered) {
        LockGuard lifecycle(handleLifecycleMutex());
        bool ours;
        {
          LockGuard lock(live.mutex);
          ours = live.handles.erase(h) > 0;
        }
        if (ours) MQTTAsync_destroy(&h);
        LockGuard lock(live.mutex);
        live.pinned.erase(h);
      }
      // Else the library never answered the connect: the handle is left
      // registered and never destroyed under its threads (the exit passes
      // over it too); it goes with the process.
      {
        LockGuard lock(live.mutex);
        --live.closing;
        --closingHere;
      }
      live.cv.notify_all();
    }
    if (!connectUnderWay) settle();
  }

  // ---- Paho callbacks (Paho threads) ----

  static std::shared_ptr<State> stateFor(void* context, std::uint64_t* handle = nullptr) {
    auto ticket = registry().find(fromContext(context));
    if (!ticket) return nullptr;
    auto s = ticket->state.lock();
    if (!s) return nullptr;
    const std::uint64_t id = ticket->kind == Ticket::Kind::handle ? fromContext(context) : ticket->handleId;
    if (!s->current(id)) return nullptr;
    if (handle) *handle = id;
    return s;
  }

  static void onConnected(void* context, char* /*cause*/) {
    if (auto ticket = registry().find(fromContext(context))) {
      // The connect under way has answered, whether or not the handle is
      // still the client's (one being closed waits for this).
      if (auto state = ticket->state.lock()) {
        std::shared_ptr<Signal> answered;
        {
          LockGuard lock(state->mutex);
          answered = state->connectAnswered;
        }
        if (answered) answered->set();
      }
    }
    auto s = stateFor(context);
    if (!s) return;
    std::uint64_t connectDone;
    std::uint64_t session;
    std::string again;
    {
      LockGuard lock(s->mutex);
      session = s->connectedSession = s->attemptSession;
      again = connectedAgainLine(s->row, s->rules);
      s->row = AttemptRow{};  // the episode is over
      s->attempting = false;
      connectDone = std::exchange(s->connectTicket, 0);
    }
    if (connectDone != 0) registry().take(connectDone);
    if (!again.empty()) Console::print(again, Console::Level::Warning);
    if (s->connected.exchange(true)) return;  // one report per connection
    s->report(MqttStatus::connected, session);
  }

  static void onConnectionLost(void* context, char* /*cause*/) {
    auto s = stateFor(context);
    if (!s) return;
    s->failDeliveries();
    // The session of the connection that went: a loss heard after a close
    // and a later connect() is not the later session's.
    std::uint64_t session;
    {
      LockGuard lock(s->mutex);
      session = s->connectedSession;
    }
    s->conclude(session, FailedAttempt::of(FailedAttempt::Ending::lost), std::nullopt, /*attemptOver=*/true);
  }

  static void onConnectFailure(void* context, MQTTAsync_failureData* response) {
    auto ticket = registry().take(fromContext(context));
    if (!ticket) return;
    if (ticket->answered) ticket->answered->set();
    auto s = ticket->state.lock();
    if (!s || !s->current(ticket->handleId)) return;
    s->connected.store(false);
    const int code = response ? response->code : MQTTASYNC_FAILURE;
    FailedAttempt attempt;
    if (code >= 1) {
      // A CONNACK refusing the client (the library reports its return code;
      // its own failures are negative).  Codes past 5 are no MQTT 3.1.1
      // refusal, and the judgement takes them for an outage.
      attempt.ending = FailedAttempt::Ending::connack;
      attempt.connackCode = code;
    } else if (code == MQTTASYNC_BAD_PROTOCOL) {
      attempt.ending = FailedAttempt::Ending::badProtocol;
    } else {
      attempt.ending = FailedAttempt::Ending::noConnack;
      attempt.descriptors = descriptorsLeft();
      if (response && response->message) attempt.sign = response->message;
      attempt.road = mqttLibraryRoad(s->options.serverUri);
      attempt.at = std::chrono::steady_clock::now();
      LockGuard lock(s->mutex);
      attempt.took = std::chrono::duration_cast<std::chrono::milliseconds>(attempt.at - s->attemptStarted);
    }
    s->conclude(ticket->generation, attempt, std::nullopt, /*attemptOver=*/true);
  }

  // The library says the same for a broker that is away and for one that
  // refused the login without a CONNACK (an HTTP error at the WebSocket
  // upgrade, or a close after the CONNECT): when the judgement says so, the
  // endpoint is probed once: what it does with a connection, off the library's
  // threads and the control thread (it may take a few seconds), and the
  // attempt is judged again with the answer.  The attempt counts as under way
  // until then.
  void probeEndpointThenConclude(std::uint64_t gen, const FailedAttempt& attempt) {
    Dispatch::global().async([weak = weak_from_this(), gen, attempt] {
      auto self = weak.lock();
      if (!self) return;
      EndpointProbe probe;
      probe.serverUri = self->options.serverUri;
      probe.httpHeaders = self->options.httpHeaders;
      probe.caFile = self->options.caFile;
      probe.calledOff = [weak, gen] {
        {
          LockGuard lock(liveHandles().mutex);
          if (liveHandles().exiting) return true;
        }
        auto s = weak.lock();
        if (!s) return true;
        LockGuard lock(s->mutex);
        return !s->wanted || s->generation != gen;
      };
      self.reset();  // the client may go while the endpoint is probed
      const EndpointAnswer answer = probeEndpoint(probe);
      if (auto s = weak.lock()) s->conclude(gen, attempt, answer, /*attemptOver=*/true);
    });
  }

  static int onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message) {
    std::string topic =
        topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen)) : std::string(topicName);
    std::string payload;
    if (message && message->payload && message->payloadlen > 0) {
      payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    auto s = stateFor(context);
    if (!s) return 1;
    MessageHandler handler;
    std::string unhandledLine;
    const std::string shown = printableTopic(topic);  // what is kept of an unhandled one
    {
      LockGuard lock(s->mutex);
      auto it = s->subscriptions.find(topic);
      if (it != s->subscriptions.end()) {
        handler = it->second;
      } else if (std::find(s->recentlyUnsubscribed.begin(), s->recentlyUnsubscribed.end(), topic) ==
                     s->recentlyUnsubscribed.end() &&
                 s->unhandledTopics.size() < kUnhandledTopicsSaid && s->unhandledTopics.insert(shown).second) {
        unhandledLine = "pelk: MQTT message on topic \"" + shown +
                        "\" dropped: nothing here subscribed to it (a broker that rewrites characters of "
                        "ids in topics delivers under another topic); said once per topic";
        if (s->unhandledTopics.size() == kUnhandledTopicsSaid) unhandledLine += "; further topics are not said";
      }
    }
    if (handler) handler(topic, payload);
    if (!unhandledLine.empty()) Console::print(unhandledLine, Console::Level::Warning);
    return 1;
  }

  static void onPublishResult(void* context, bool acknowledged) {
    auto ticket = registry().take(fromContext(context));
    if (!ticket) return;
    if (auto s = ticket->state.lock()) s->deliver(fromContext(context), acknowledged);
  }
  static void onPublished(void* context, MQTTAsync_successData*) { onPublishResult(context, true); }
  static void onPublishFailed(void* context, MQTTAsync_failureData*) { onPublishResult(context, false); }

  static void onDisconnectDone(void* context, MQTTAsync_successData*) {
    if (auto ticket = registry().find(fromContext(context)); ticket && ticket->answered) ticket->answered->set();
  }
  static void onDisconnectFailed(void* context, MQTTAsync_failureData*) { onDisconnectDone(context, nullptr); }
};

namespace {

// The threads the library runs while any handle exists ("MQTTAsync_send",
// "MQTTAsync_rcv").  They are detached: the library reports them stopped a
// moment before they end, and on their way out they still release what they
// hold of OpenSSL.
int libraryThreadsAlive() {
  int alive = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char name[32] = {};
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (n > 0 && std::strncmp(name, "MQTTAsync_", 10) == 0) ++alive;
  }
  ::closedir(tasks);
  return alive;
}

// The library calls the kit's handlers on its own threads, and a host may end
// the process from one of them (exit() in a callback).
bool onLibraryThread() {
  char name[16] = {};
  return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && std::strncmp(name, "MQTTAsync_", 10) == 0;
}

void destroyLiveHandlesAtExit() {
  // A forked child holds copies of the parent's handles, but the library's
  // threads are the parent's, and its connections too: destroying a handle
  // there would wait for threads that are not there and end the parent's
  // session on the shared socket.  The handles are left as they are.
  if (ProcessOwner::isForkedChild()) return;
  auto& live = liveHandles();
  if (onLibraryThread()) {
    // Destroying the last handle makes the library wait for its threads to
    // stop, this one included, which never stops while it runs the exit: ten
    // seconds lost.  The handles are left to the end of the process, as one
    // whose connect never answered is; no new one is made.
    LockGuard lock(live.mutex);
    live.exiting = true;
    return;
  }
  // Each client is held from the moment its handle is taken: a client
  // released just before the exit, whose close is still queued, would
  // otherwise be gone by the time its handle is reached and the handle passed
  // over as one its close left (its close finds the handle taken and lets go).
  std::map<MQTTAsync, std::shared_ptr<MqttClient::State>> handles;
  {
    UniqueLock lock(live.mutex);
    live.exiting = true;
    lock.waitFor(live.cv, std::chrono::seconds(3),
                 [&]() PELK_REQUIRES(live.mutex) { return live.closing <= closingHere; });
    for (const auto& [handle, weak] : live.handles) handles.emplace(handle, weak.lock());
    live.handles.clear();
  }
  // A connect still under way uses its handle on the library's threads until
  // it answers; destroying the handle before frees what they read.  Such a
  // handle is given the rest of the exit's wait to answer, and is otherwise
  // left to the end of the process, as is one a close already left for lack
  // of an answer (its client is gone).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t left = handles.size();
  for (auto& [handle, state] : handles) {
    if (!state) continue;
    std::shared_ptr<Signal> connectAnswered;
    {
      LockGuard lock(state->mutex);
      connectAnswered = state->connectAnswered;
    }
    if (connectAnswered) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!connectAnswered->waitFor(std::max(left, std::chrono::milliseconds(0)))) continue;
    }
    state->takeHandle(handle);
    state->connected.store(false);
    MQTTAsync h = handle;
    LockGuard lifecycle(handleLifecycleMutex());
    MQTTAsync_destroy(&h);
    --left;
  }
  // OpenSSL's own exit clean-up runs after this handler whenever something
  // started OpenSSL before the kit was loaded (another library, at its load),
  // and frees the locks those threads take on their way out.  With every
  // handle gone the library has stopped them: they are given a moment to end.
  // A handle left above keeps them running; nothing is waited for then.
  if (left > 0) return;
  const auto threadsDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (libraryThreadsAlive() > 0 && std::chrono::steady_clock::now() < threadsDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

namespace {

// How a server URI is read.  The library finds the port after the last ':'
// of everything behind the scheme, the path included, and takes a ']'
// anywhere for the end of an IPv6 host; it reads the port with atoi, with no
// range check (65536 + P reaches port P, "80x" port 80, "" port 0); it knows
// no user part before '@'.  The endpoint's probe (EndpointProbe) reads the
// same text as an http:// URL with libcurl.  A URI is taken only in the shape
// both read alike, so that neither reaches another host or port than the kit
// names.
bool asciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool usableHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string address(host.substr(1, host.size() - 2));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
  }
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return asciiAlnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool usablePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The path and query characters of RFC 3986 but ':', '[' and ']' (read as a
// port or a host's end by the library) and '#' (a fragment to libcurl, sent
// by the library).
bool usablePath(std::string_view path) {
  constexpr std::string_view kOthers = "-._~!$&'()*+,;=@/?";
  const auto hexDigit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (asciiAlnum(c) || kOthers.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < path.size() && hexDigit(path[i + 1]) && hexDigit(path[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool MqttClient::validServerUri(const std::string& uri) {
  std::string_view rest = uri;
  const bool websocket = rest.starts_with("ws://") || rest.starts_with("wss://");
  if (!websocket && !rest.starts_with("tcp://")) return false;
  rest.remove_prefix(rest.find("://") + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  const bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (!usableHost(hasPort ? authority.substr(0, colon) : authority)) return false;
  if (hasPort && !usablePort(authority.substr(colon + 1))) return false;
  // Without a port both read 80 for ws:// and 443 for wss://; for tcp:// the
  // library reads 1883 and libcurl 80.  Plain MQTT has no path.
  if (!websocket) return hasPort && path.empty();
  return usablePath(path);
}

bool MqttClient::validOptions(const MqttClientOptions& options) {
  if (!validServerUri(options.serverUri)) return false;
  if (options.clientId.empty() || hasControlCharacters(options.clientId)) return false;
  for (const auto& [name, value] : options.httpHeaders) {
    if (name.empty() || hasControlCharacters(name) || hasControlCharacters(value)) return false;
    if (name.find_first_of(": \t") != std::string::npos) return false;
  }
  if (options.password.find('\0') != std::string::npos || options.username.find('\0') != std::string::npos)
    return false;
  return options.firstRetryDelay.count() > 0 && options.refusedRetryDelay.count() > 0;
}

std::shared_ptr<MqttClient> MqttClient::create(MqttClientOptions options) {
  if (!validOptions(options)) return nullptr;
  return std::shared_ptr<MqttClient>(new MqttClient(std::make_shared<State>(std::move(options))));
}

MqttClient::MqttClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

MqttClient::~MqttClient() {
  {
    LockGuard lock(state_->mutex);
    state_->wanted = false;
    ++state_->generation;
    state_->statusHandler = nullptr;
    state_->subscriptions.clear();
  }
  // The handle goes on the control thread, whatever thread lets go of us.
  state_->control->async([s = state_] { s->closeHandle(false); });
}

void MqttClient::setStatusHandler(StatusHandler handler) {
  LockGuard lock(state_->mutex);
  state_->statusHandler = std::move(handler);
}

void MqttClient::setStatusHandler(std::function<void(MqttStatus)> handler) {
  if (!handler) {
    setStatusHandler(StatusHandler());
    return;
  }
  setStatusHandler([handler = std::move(handler)](MqttStatus status, std::uint64_t) { handler(status); });
}

std::uint64_t MqttClient::connect() {
  std::uint64_t gen, retry;
  {
    LockGuard lock(state_->mutex);
    if (state_->wanted) return state_->generation;
    state_->wanted = true;
    gen = ++state_->generation;
    retry = ++state_->retryTicket;
  }
  state_->control->async([s = state_, gen, retry] { s->startConnect(gen, retry); });
  return gen;
}

void MqttClient::retryNow() {
  std::uint64_t gen;
  {
    LockGuard lock(state_->mutex);
    if (!state_->wanted) return;
    gen = state_->generation;
  }
  // Decided on the control thread, where attempts start, so that it cannot
  // slip in beside one being started.
  state_->control->async([s = state_, gen] { s->tryNow(gen); });
}

void MqttClient::disconnect() {
  std::uint64_t closed;
  {
    LockGuard lock(state_->mutex);
    state_->wanted = false;
    closed = state_->generation++;
  }
  state_->control->async([s = state_, closed] { s->closeHandle(true, closed); });
}

std::uint64_t MqttClient::session() const {
  LockGuard lock(state_->mutex);
  return state_->wanted ? state_->generation : 0;
}

bool MqttClient::subscribe(const std::string& topic, int qos, MessageHandler handler) {
  {
    LockGuard lock(state_->mutex);
    state_->subscriptions[topic] = std::move(handler);
  }
  State::Use use(*state_);
  if (!use.get() || !state_->connected.load()) return false;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  return MQTTAsync_subscribe(use.get(), topic.c_str(), qos, &opts) == MQTTASYNC_SUCCESS;
}

bool MqttClient::unsubscribe(const std::string& topic) {
  {
    LockGuard lock(state_->mutex);
    if (state_->subscriptions.erase(topic) > 0) {
      auto& recent = state_->recentlyUnsubscribed;
      if (recent.size() == State::kRecentlyUnsubscribed) recent.pop_front();
      recent.push_back(topic);
    }
  }
  State::Use use(*state_);
  if (!use.get() || !state_->connected.load()) return false;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  return MQTTAsync_unsubscribe(use.get(), topic.c_str(), &opts) == MQTTASYNC_SUCCESS;
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, int qos, DeliveryHandler onDelivered,
                         std::function<void()> onLate) {
  std::uint64_t ticket = 0;
  int rc;
  {
    State::Use use(*state_);
    if (!use.get() || (!onDelivered && !state_->connected.load())) return false;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    if (onDelivered) {
      // Registered before the send: the acknowledgement may come before
      // MQTTAsync_send returns.
      ticket = registry().add(Ticket{state_, state_->handleId.load(), Ticket::Kind::publish, 0, {}});
      std::uint64_t watch = 0;
      std::chrono::steady_clock::time_point watchAt;
      bool up;
      bool queued = false;
      {
        LockGuard guard(state_->mutex);
        up = state_->connected.load();
        if (!up && state_->answeringFailures && answeringHere != state_.get()) {
          // The connection went and what it held is being answered: this
          // one is answered after them, in its turn (unless one of those
          // answers makes it: it is refused then, as on a connection down).
          state_->failing.push_back({ticket, std::move(onDelivered), state_->failingLate});
          queued = true;
        } else if (up) {
          const auto now = std::chrono::steady_clock::now();
          State::PendingDelivery waiting;
          waiting.handler = std::move(onDelivered);
          waiting.handingOver = true;
          waiting.handedAt = now;
          waiting.onLate = std::move(onLate);
          if (state_->deliveries.empty()) state_->lastAcknowledged = now;
          state_->deliveries.emplace(ticket, std::move(waiting));
          // Looked at when its acknowledgement is late (or overdue, if
          // sooner), unless a look is due before: one scheduled for an
          // earlier publish, also on a connection that has ended since,
          // may be due only at that one's limit.
          const auto& o = state_->options;
          watchAt =
              now + (o.acknowledgementLimit.count() > 0 ? std::min(o.acknowledgementLateAfter, o.acknowledgementLimit)
                                                        : o.acknowledgementLateAfter);
          watch = state_->watchBy(watchAt);
        }
      }
      if (queued) return true;
      if (!up) {
        registry().take(ticket);
        return false;
      }
      if (watch != 0) state_->scheduleWatch(watch, watchAt);
      opts.onSuccess = &State::onPublished;
      opts.onFailure = &State::onPublishFailed;
      opts.context = toContext(ticket);
    }
    if (state_->options.beforeSendForTesting) state_->options.beforeSendForTesting();
    rc = MQTTAsync_send(use.get(), topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, 0, &opts);
  }
  if (ticket == 0) return rc == MQTTASYNC_SUCCESS;
  // Out of the use of the handle: a handler may end the process, whose exit
  // waits for the handle's users.
  return state_->handedOver(ticket, rc == MQTTASYNC_SUCCESS, rc == MQTTASYNC_DISCONNECTED);
}

MqttStatus MqttClient::status() const { return static_cast<MqttStatus>(state_->status.load()); }
bool MqttClient::isConnected() const { return state_->connected.load(); }
std::string MqttClient::refusal() const {
  LockGuard lock(state_->mutex);
  return state_->row.refusal;
}
const MqttClientOptions& MqttClient::options() const { return state_->options; }

}  // namespace pelk::platform

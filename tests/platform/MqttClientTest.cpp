#include "platform/MqttClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Console.h"
#include "support/DescriptorLimit.h"
#include "support/HandlerGate.h"
#include "support/HttpTestServer.h"
#include "support/MosquittoBroker.h"
#include "support/ProxyEnvironment.h"
#include "support/ScriptedEndpoint.h"
#include "support/SelfProcess.h"
#include "support/WaitFor.h"

namespace pelk::test {
namespace {

using platform::MqttClient;
using platform::MqttClientOptions;
using platform::MqttStatus;
using namespace std::chrono_literals;

// Statuses and messages one client saw.  A client may still call a handler
// it took just before it was let go: the handlers given out here pass the
// gate, which closes before the records go.
struct Seen {
  mutable std::mutex mutex;
  std::vector<MqttStatus> statuses;
  std::vector<std::pair<std::string, std::string>> messages;

  void status(MqttStatus s) {
    std::lock_guard lock(mutex);
    statuses.push_back(s);
  }
  void message(const std::string& t, const std::string& p) {
    std::lock_guard lock(mutex);
    messages.emplace_back(t, p);
  }
  std::size_t count(MqttStatus s) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), s));
  }
  std::size_t messageCount() const {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  std::function<void(MqttStatus)> statusHandler() {
    return gate.wrap([this](MqttStatus s) { status(s); });
  }
  MqttClient::MessageHandler messageHandler() {
    return gate.wrap([this](const std::string& t, const std::string& p) { message(t, p); });
  }

  HandlerGate gate;  // last: no handler runs once the records it writes go
};

MqttClientOptions optionsFor(const std::string& uri, const std::string& clientId) {
  MqttClientOptions o;
  o.serverUri = uri;
  o.clientId = clientId;
  o.firstRetryDelay = 20ms;
  o.maxRetryDelay = 200ms;
  return o;
}

// Options whose client watches its acknowledgements on the given schedule:
// a publish is late after `lateAfter`, and its connection ended after `limit`
// (0: never).
MqttClientOptions watchedOptionsFor(const std::string& uri, const std::string& clientId,
                                    std::chrono::milliseconds lateAfter, std::chrono::milliseconds limit) {
  auto o = optionsFor(uri, clientId);
  o.acknowledgementLateAfter = lateAfter;
  o.acknowledgementLimit = limit;
  return o;
}

std::shared_ptr<MqttClient> started(const MqttClientOptions& options, Seen& seen) {
  auto client = MqttClient::create(options);
  if (!client) return nullptr;
  client->setStatusHandler(seen.statusHandler());
  client->connect();
  return client;
}

TEST(MqttClient, PublishesAndReceivesOverWebSocketWithOneConnectedPerConnection) {
  MosquittoBroker broker;
  Seen subSeen, pubSeen;
  auto subscriber = started(optionsFor(broker.wsUrl(), "sub"), subSeen);
  auto publisher = started(optionsFor(broker.wsUrl(), "pub"), pubSeen);
  ASSERT_TRUE(waitFor([&] { return subscriber->isConnected() && publisher->isConnected(); })) << broker.log();

  ASSERT_TRUE(subscriber->subscribe("a/b", 1, subSeen.messageHandler()));
  // Subscription requests are ordered before the publish only on the
  // subscriber's connection; publish until the first one arrives.  The count
  // is shared with the handlers: a publish made again may still be unanswered
  // when the test ends, and the publisher's close answers it afterwards.
  const auto acknowledged = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(waitFor([&] {
    publisher->publish("a/b", "hello", 1, [acknowledged](bool ok) { *acknowledged += ok ? 1 : 0; });
    return waitFor([&] { return subSeen.messageCount() > 0; }, 200ms);
  }));
  EXPECT_TRUE(waitFor([&] { return acknowledged->load() > 0; }));
  {
    std::lock_guard lock(subSeen.mutex);
    EXPECT_EQ(subSeen.messages.front(), (std::pair<std::string, std::string>{"a/b", "hello"}));
    EXPECT_EQ(subSeen.statuses.front(), MqttStatus::connecting);
  }
  EXPECT_EQ(subSeen.count(MqttStatus::connected), 1u);

  // Unsubscribed: no further delivery to the handler.
  const std::size_t before = subSeen.messageCount();
  ASSERT_TRUE(subscriber->unsubscribe("a/b"));
  subscriber->disconnect();
  EXPECT_TRUE(waitFor([&] { return subSeen.count(MqttStatus::disconnected) == 1; }));
  EXPECT_FALSE(subscriber->isConnected());
  EXPECT_FALSE(subscriber->publish("a/b", "x", 1));
  EXPECT_EQ(subSeen.messageCount(), before);
}

// A message on a topic no handler was given for (here through a wildcard
// filter; on a broker that rewrites topics, under the rewritten one) is said
// on the console once per topic, not once per message.
TEST(MqttClient, AMessageOnATopicWithNoHandlerIsSaidOncePerTopic) {
  MosquittoBroker broker;
  platform::Console::Capture console;
  Seen subSeen, pubSeen;
  auto subscriber = started(optionsFor(broker.wsUrl(), "sub"), subSeen);
  auto publisher = started(optionsFor(broker.wsUrl(), "pub"), pubSeen);
  ASSERT_TRUE(waitFor([&] { return subscriber->isConnected() && publisher->isConnected(); })) << broker.log();
  ASSERT_TRUE(subscriber->subscribe("x/#", 1, subSeen.messageHandler()));
  ASSERT_TRUE(subscriber->subscribe("w/handled", 1, subSeen.messageHandler()));
  ASSERT_TRUE(waitFor([&] {
    publisher->publish("w/handled", "ready", 1);
    return waitFor([&] { return subSeen.messageCount() > 0; }, 200ms);
  }));

  for (const char* topic : {"x/one", "x/two", "x/one", "x/two", "x/one"}) publisher->publish(topic, "p", 1);
  // One publisher's messages arrive in order: once this one is handled, the
  // ones before it were dropped.
  publisher->publish("w/handled", "last", 1);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(subSeen.mutex);
    return subSeen.messages.back().second == "last";
  }));
  const auto said = [&](const std::string& topic) {
    const auto lines = console.lines(platform::Console::Level::Warning);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("MQTT message on topic \"" + topic + "\" dropped") != std::string::npos;
    });
  };
  EXPECT_EQ(said("x/one"), 1);
  EXPECT_EQ(said("x/two"), 1);
  EXPECT_EQ(said("w/handled"), 0);
  std::lock_guard lock(subSeen.mutex);
  for (const auto& [topic, payload] : subSeen.messages) EXPECT_EQ(topic, "w/handled");
}

TEST(MqttClient, RetriesAFailedFirstConnectAndReconnectsAfterALoss) {
  MosquittoBroker broker;
  broker.stop();
  Seen seen;
  auto client = started(optionsFor(broker.wsUrl(), "retry"), seen);
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= 2; }));
  EXPECT_FALSE(client->isConnected());

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();
  EXPECT_EQ(seen.count(MqttStatus::connected), 1u);

  // A publish in flight when the broker goes away is reported as not delivered.
  std::atomic<int> outcome{-1};
  broker.stop();
  ASSERT_TRUE(waitFor(
      [&] { return !client->isConnected() || (client->publish("t", "x", 1, [&](bool ok) { outcome = ok; }), false); }));
  EXPECT_NE(outcome.load(), 1);
  EXPECT_FALSE(client->publish("t", "x", 1, [&](bool) { ADD_FAILURE() << "handler of a refused publish"; }));

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();
  EXPECT_EQ(seen.count(MqttStatus::connected), 2u);
}

// The loss of the connection is reported between the registration of a
// publish's handler and the hand-over of its message: the handler is
// answered once (or never, when publish answers false), not by the loss and
// by the caller both.
TEST(MqttClient, ALossReportedWhileAPublishIsHandedOverAnswersItOnce) {
  MosquittoBroker broker;
  Seen seen;
  std::atomic<int> answers{0}, acknowledged{0};
  std::atomic<bool> dropOnSend{false};
  auto options = optionsFor(broker.wsUrl(), "handover");
  options.beforeSendForTesting = [&] {
    if (!dropOnSend.exchange(false)) return;
    broker.stop();
    waitFor([&] { return seen.count(MqttStatus::connectionError) >= 1; });
  };
  auto client = started(options, seen);
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();

  dropOnSend = true;
  const bool accepted = client->publish("t", "x", 1, [&](bool ok) {
    ++answers;
    acknowledged += ok ? 1 : 0;
  });
  ASSERT_GE(seen.count(MqttStatus::connectionError), 1u) << "the loss was not reported during the hand-over";
  if (accepted) {
    EXPECT_TRUE(waitFor([&] { return answers.load() > 0; }));
  }
  EXPECT_EQ(answers.load(), accepted ? 1 : 0) << "publish answered " << accepted;
  EXPECT_EQ(acknowledged.load(), 0);
}

TEST(MqttClient, ALostConnectionIsReportedOnceAndRetriedByOneAttempt) {
  MosquittoBroker broker;
  auto options = optionsFor(broker.wsUrl(), "lost");
  options.firstRetryDelay = 2s;
  options.maxRetryDelay = 2s;
  Seen seen;
  auto client = started(options, seen);
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();
  const std::size_t attemptsBefore = seen.count(MqttStatus::connecting);

  broker.stop();
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= 1; }));
  // Past the first retry (1.5 to 2 s after the loss), before the second (3 s
  // at the earliest): one report of the loss, one attempt, refused once.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(seen.count(MqttStatus::connecting) - attemptsBefore, 1u);
  EXPECT_EQ(seen.count(MqttStatus::connectionError), 2u);
}

TEST(MqttClient, DisconnectStopsRetrying) {
  MosquittoBroker broker;
  broker.stop();
  Seen seen;
  auto client = started(optionsFor(broker.wsUrl(), "stopper"), seen);
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= 1; }));
  client->disconnect();
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) == 1; }));
  ASSERT_TRUE(broker.start());
  // Ten retry periods with the broker up: a retry still running would connect.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.count(MqttStatus::connected), 0u);
  EXPECT_FALSE(client->isConnected());
}

TEST(MqttClient, PasswordFileAcceptsTheRightPasswordAndRefusesAWrongOne) {
  MosquittoBroker broker({.users = {{"sdk_1", "secret"}}});
  struct Case {
    std::string password;
    MqttStatus expected;
  };
  for (const Case& c : {Case{"secret", MqttStatus::connected}, Case{"wrong", MqttStatus::connectionRefused}}) {
    SCOPED_TRACE(c.password);
    auto options = optionsFor(broker.wsUrl(), "auth-" + c.password);
    options.username = "sdk_1";
    options.password = c.password;
    Seen seen;
    auto client = started(options, seen);
    EXPECT_TRUE(waitFor([&] { return seen.count(c.expected) >= 1; })) << broker.log();
    if (c.expected != MqttStatus::connected) {
      EXPECT_EQ(seen.count(MqttStatus::connected), 0u);
    }
    client->disconnect();
    // The close reports on the client's thread: heard before `seen` goes.
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
  }
}

// A broker that refuses the login is not dialled again at the pace of an
// outage, nor at once on a network change: the refusal has its own wait.
TEST(MqttClient, ARefusedLoginWaitsItsOwnLongerBackoff) {
  MosquittoBroker broker({.users = {{"sdk_1", "secret"}}});
  auto options = optionsFor(broker.wsUrl(), "refused");
  options.username = "sdk_1";
  options.password = "wrong";
  options.refusedRetryDelay = 1h;
  options.maxRefusedRetryDelay = 1h;
  Seen seen;
  auto client = started(options, seen);
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionRefused) >= 1; })) << broker.log();
  client->retryNow();

  // A client of the same outage pace that finds no broker: by the time it
  // has tried ten times, the refused one would have been refused about as
  // often at that pace.
  Seen paceSeen;
  auto pace =
      started(optionsFor("ws://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()) + "/mqtt", "pace"), paceSeen);
  ASSERT_TRUE(waitFor([&] { return paceSeen.count(MqttStatus::connecting) >= 10; }));
  EXPECT_EQ(seen.count(MqttStatus::connecting), 1u);
  EXPECT_EQ(seen.count(MqttStatus::connectionRefused), 1u);
}

// The library reports a refusal without a CONNACK as it reports an outage.
// Each way a broker or a proxy in front of it refuses the login is waited out
// as a refusal, and said; each kind of outage keeps the outage's pace and
// connects as soon as the broker is back.  After a refusal, the same client
// started afresh still takes an outage for one.
TEST(MqttClient, RefusalsWithoutAConnackAreToldFromOutages) {
  MosquittoBroker broker;
  using Way = ScriptedEndpoint::Way;
  struct Case {
    const char* name;
    Way way;
    int status;
    const char* refusal;  // null: an outage
  };
  const Case cases[] = {
      {"HTTP 401 at the upgrade", Way::httpStatus, 401, "HTTP 401 at the WebSocket upgrade"},
      {"HTTP 403 at the upgrade", Way::httpStatus, 403, "HTTP 403 at the WebSocket upgrade"},
      {"closed after the upgrade", Way::closeAfterUpgrade, 0, "closed before any CONNACK on every attempt for 1 s"},
      {"a proxy whose broker is away (HTTP 503)", Way::httpStatus, 503, nullptr},
      {"an ingress with no route while its broker restarts (HTTP 404)", Way::httpStatus, 404, nullptr},
      {"a reset", Way::reset, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(broker.wsPort());
    endpoint.answer(c.way, c.status);
    auto options = optionsFor(endpoint.wsUrl(), "refusals");
    options.refusedRetryDelay = 1h;
    options.maxRefusedRetryDelay = 1h;
    options.refusalByClosingAfter = 1s;
    Seen seen;
    auto client = started(options, seen);
    if (c.refusal) {
      ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionRefused) == 1; }));
      EXPECT_EQ(client->refusal(), c.refusal);
      const auto attempts = seen.count(MqttStatus::connecting);
      client->retryNow();
      // A client of the outage pace that finds no broker: by the time it has
      // tried ten times, the refused one would have tried about as often.
      Seen paceSeen;
      auto pace = started(
          optionsFor("ws://127.0.0.1:" + std::to_string(HttpTestServer::unusedPort()) + "/mqtt", "pace"), paceSeen);
      ASSERT_TRUE(waitFor([&] { return paceSeen.count(MqttStatus::connecting) >= 10; }));
      EXPECT_EQ(seen.count(MqttStatus::connecting), attempts);
      EXPECT_FALSE(client->isConnected());
      // Started afresh (a new login): the same endpoint, now in an outage.
      client->disconnect();
      endpoint.answer(Way::reset);
      client->connect();
    }
    // An outage: tried again and again at its pace, never taken for a refusal.
    const auto before = seen.count(MqttStatus::connecting);
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= before + 4; }));
    EXPECT_EQ(seen.count(MqttStatus::connectionRefused), c.refusal ? 1u : 0u);
    // The broker back behind the endpoint: connected.
    endpoint.answer(Way::passThrough);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();
    EXPECT_TRUE(client->refusal().empty());
    const auto closed = seen.count(MqttStatus::disconnected);
    client->disconnect();
    // The close reports on the client's thread: heard before `seen` goes.
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) > closed; }));
  }
}

// An endpoint refusing a login one way, for the tables below.
struct RefusingWay {
  const char* name;
  ScriptedEndpoint::Way way;
  int status;
};

// A refused login is remembered: after its wait, an attempt that fails the
// same way goes on with the refusal.  In every form, each step after the
// first costs the service one attempt: a CONNACK or a close, nothing more;
// an HTTP status, one probe too (the library's word is the same for every
// status, and the endpoint may answer another now).
TEST(MqttClient, ARefusedLoginCostsOneAttemptPerStepAfterTheFirst) {
  MosquittoBroker broker({.users = {{"sdk_1", "secret"}}});
  using Way = ScriptedEndpoint::Way;
  struct Case {
    const char* name;
    Way way;
    int status;
    int perStep;  // connections
  };
  const Case cases[] = {
      {"CONNACK 5", Way::passThrough, 0, 1},
      {"HTTP 401 at the upgrade", Way::httpStatus, 401, 2},
      {"closed after the upgrade", Way::closeAfterUpgrade, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(broker.wsPort());
    endpoint.answer(c.way, c.status);
    auto options = optionsFor(endpoint.wsUrl(), "steps");
    options.username = "sdk_1";
    options.password = "wrong";
    options.refusedRetryDelay = 500ms;
    options.maxRefusedRetryDelay = 500ms;
    options.refusalByClosingAfter = 1s;
    Seen seen;
    auto client = started(options, seen);
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionRefused) == 1; })) << broker.log();
    const int first = endpoint.connections();
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionRefused) == 3; }));
    EXPECT_EQ(endpoint.connections() - first, 2 * c.perStep);
    client->disconnect();
    // The close reports on the client's thread: heard before `seen` goes.
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
  }
}

// A broker listening before its login backend is up closes each attempt
// before any CONNACK, as one that refuses the login does, until the backend
// is up.  After an outage (the row's first failure, never probed after), such
// closes are no refusal: the row's first is no close, and closes are taken
// for a refusal only once they have lasted the refusal's first wait.  The
// broker is connected to as soon as it takes the login.
TEST(MqttClient, ABrokerClosingWhileItsLoginBackendStartsIsNoRefusal) {
  MosquittoBroker broker;
  using Way = ScriptedEndpoint::Way;
  struct Case {
    const char* name;
    int closes;  // attempts and probes the endpoint closes after the outage's attempt
  };
  const Case cases[] = {
      {"two attempts closed after an outage", 4},
      {"a backend up only after six attempts closed", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(broker.wsPort());
    endpoint.answer(Way::passThrough);
    std::vector<Way> turns{Way::reset};
    turns.insert(turns.end(), c.closes, Way::closeAfterUpgrade);
    endpoint.answerInTurn(turns);
    auto options = optionsFor(endpoint.wsUrl(), "booting");
    options.refusedRetryDelay = 1h;
    options.maxRefusedRetryDelay = 1h;
    Seen seen;
    auto client = started(options, seen);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << endpoint.connections() << " connections";
    EXPECT_EQ(seen.count(MqttStatus::connectionRefused), 0u);
    EXPECT_TRUE(client->refusal().empty());
    EXPECT_EQ(endpoint.connections(), 1 + c.closes + 1) << "the outage's attempt, the closed ones, the connection";
    client->disconnect();
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
  }
}

// A refusal without a CONNACK is remembered only for attempts that fail the
// same way: an endpoint that goes down meanwhile (a reset) and comes back is
// tried at the outage's pace, not after the refusal's next, longer wait; also
// when, back, it closes attempts before any CONNACK for a while (a node whose
// login backend is not up yet), which are no refusal before they have lasted
// `refusalByClosingAfter` again.
TEST(MqttClient, AnEndpointGoneAfterARefusalIsAnOutage) {
  MosquittoBroker broker;
  using Way = ScriptedEndpoint::Way;
  const RefusingWay cases[] = {
      {"refused with HTTP 401", Way::httpStatus, 401},
      {"refused by closing", Way::closeAfterUpgrade, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(broker.wsPort());
    endpoint.answer(c.way, c.status);
    auto options = optionsFor(endpoint.wsUrl(), "gone");
    options.refusedRetryDelay = 200ms;
    options.maxRefusedRetryDelay = 1h;
    options.refusalByClosingAfter = 1s;
    Seen seen;
    auto client = started(options, seen);
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionRefused) == 1; }));
    // The attempt after the refusal's wait finds the endpoint gone; back, it
    // closes the next attempt and the probe after it, then takes the login.
    endpoint.answerInTurn({Way::reset, Way::closeAfterUpgrade, Way::closeAfterUpgrade});
    endpoint.answer(Way::passThrough);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << endpoint.connections() << " connections";
    EXPECT_EQ(seen.count(MqttStatus::connectionRefused), 1u) << "an attempt after the outage was taken for the refusal";
    client->disconnect();
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
  }
}

// A connection that cannot be made for `outageSaidAfter` is said once, at
// Warning level, with the road the attempts take and what they meet: a
// broker with nothing listening, or a proxy in the environment that is down
// (the attempts never get past it, however long).  Made again, the
// connection is said too.
TEST(MqttClient, AConnectionLongNotMadeIsSaidOnceAndSoIsItsReturn) {
  MosquittoBroker broker;
  const std::string deadProxy = "127.0.0.1:" + std::to_string(HttpTestServer::unusedPort());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* road;  // and what the attempts meet
  };
  const Case cases[] = {
      {"nothing listening", {}, "direct: nothing listening"},
      {"a proxy that is down",
       {{"http_proxy", "http://user:secret@" + deadProxy}},
       "through the proxy http://127.0.0.1:PROXY (http_proxy): the proxy not reachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string road = c.road;
    if (const auto at = road.find("PROXY"); at != std::string::npos) road.replace(at, 5, deadProxy.substr(10));
    const std::string line = "MQTT connection to " + broker.wsUrl() + " not made for 1 s, " + road +
                             " (the MQTT library: \"TCP/TLS connect failure\"); retrying, positions wait in the buffer";
    const std::string again = "MQTT connection to " + broker.wsUrl() + " made again";
    const bool direct = c.environment.empty();
    if (direct) broker.stop();
    platform::Console::Capture console;
    const auto said = [&](const std::string& wanted) {
      const auto lines = console.lines(platform::Console::Level::Warning);
      return std::count(lines.begin(), lines.end(), wanted);
    };
    ProxyEnvironment environment(c.environment);
    auto options = optionsFor(broker.wsUrl(), "long-outage");
    options.outageSaidAfter = 1s;
    Seen seen;
    auto client = started(options, seen);
    ASSERT_TRUE(waitFor([&] { return said(line) == 1; })) << testing::PrintToString(console.lines());
    const auto failed = seen.count(MqttStatus::connectionError);
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= failed + 4; }));
    EXPECT_EQ(said(line), 1) << testing::PrintToString(console.lines());
    EXPECT_EQ(said(again), 0);
    if (direct) {
      ASSERT_TRUE(broker.start());
      ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();
      EXPECT_TRUE(waitFor([&] { return said(again) == 1; })) << testing::PrintToString(console.lines());
    }
    client->disconnect();
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
    EXPECT_EQ(console.lines(platform::Console::Level::Error), std::vector<std::string>{});
  }
}

// The library has one word for every HTTP status at the upgrade.  An HTTP
// refusal goes on only while the endpoint still refuses: after its wait the
// endpoint is probed again, and one that answers another status now (an
// ingress whose broker restarts: 503), also after meeting nothing listening,
// is tried at the outage's pace and connected as soon as its broker is back.
TEST(MqttClient, AnHttpRefusalEndsOnceTheEndpointAnswersOtherwise) {
  MosquittoBroker broker;
  using Way = ScriptedEndpoint::Way;
  struct Case {
    const char* name;
    std::vector<Way> between;  // before the 503s
  };
  const Case cases[] = {
      {"503 after the refusal", {}},
      {"a reset, then 503", {Way::reset}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEndpoint endpoint(broker.wsPort());
    endpoint.answer(Way::httpStatus, 401);
    auto options = optionsFor(endpoint.wsUrl(), "refused-then-away");
    options.refusedRetryDelay = 500ms;
    options.maxRefusedRetryDelay = 1h;
    Seen seen;
    auto client = started(options, seen);
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionRefused) == 1; }));
    endpoint.answer(Way::httpStatus, 503);
    endpoint.answerInTurn(c.between);
    const auto refused = seen.count(MqttStatus::connectionRefused);
    const auto failed = seen.count(MqttStatus::connectionError);
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= failed + 4; }))
        << "taken for the refusal: " << seen.count(MqttStatus::connectionRefused) << " refusals";
    EXPECT_EQ(seen.count(MqttStatus::connectionRefused), refused);
    endpoint.answer(Way::passThrough);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << endpoint.connections() << " connections";
    client->disconnect();
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
  }
}

constexpr const char* kShortBrokerVar = "PELK_MQTT_SHORT_BROKER";

// A process out of file descriptors makes no attempt get past its socket,
// which the library reports as it reports nothing listening.  The cause is
// said once, and the attempts keep the outage's pace: connected as soon as a
// descriptor is free.  The process is one of its own (the limit holds for
// every thread).
TEST(MqttClient, AProcessOutOfDescriptorsIsSaidOnce) {
  if (descriptorShortageBreaksTheChecks()) GTEST_SKIP() << "this build's checks need descriptors of their own";
  MosquittoBroker broker;
  const pid_t pid = spawnSelf({.test = "MqttClientShortOfDescriptors.SaysTheLimitOnce",
                               .env = {std::string(kShortBrokerVar) + "=" + broker.wsUrl()}});
  ASSERT_GT(pid, 0);
  const ProcessEnd end = waitForEnd(pid, std::chrono::seconds(90));
  EXPECT_TRUE(end.inTime);
  EXPECT_TRUE(end.passed());
}

// The process of the test above; skipped in an ordinary run.
TEST(MqttClientShortOfDescriptors, SaysTheLimitOnce) {
  const char* url = std::getenv(kShortBrokerVar);
  if (!url) GTEST_SKIP() << "runs only as the process of another test";
  platform::Console::Capture console;
  const auto said = [&] {
    const auto lines = console.lines(platform::Console::Level::Error);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("limit of open file descriptors (RLIMIT_NOFILE)") != std::string::npos;
    });
  };
  Seen seen;
  auto client = MqttClient::create(optionsFor(url, "short"));
  client->setStatusHandler(seen.statusHandler());
  DescriptorLimit limit;
  limit.exhaust();
  client->connect();
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= 6; }));
  EXPECT_EQ(said(), 1) << testing::PrintToString(console.lines());
  limit.restore();
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  EXPECT_EQ(said(), 1) << testing::PrintToString(console.lines());
  EXPECT_EQ(seen.count(MqttStatus::connectionRefused), 0u);
  client->disconnect();
  EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
}

// The client's probe of the endpoint is a connection too.  Behind a
// balancer that takes turns between a backend that closes before any CONNACK
// and one that works, the attempts still reach the working one.
TEST(MqttClient, ABalancerTakingTurnsWithADeadBackendIsConnectedThrough) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  endpoint.answer(ScriptedEndpoint::Way::takingTurns);
  Seen seen;
  auto client = started(optionsFor(endpoint.wsUrl(), "turns"), seen);
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << endpoint.connections() << " connections";
  EXPECT_EQ(seen.count(MqttStatus::connectionRefused), 0u);
}

// The endpoint can play a broker that keeps the connection but takes no more
// publishes: on a connection already open, the client's publishes are lost
// while everything else still passes, and they pass again once it stops.
TEST(MqttClient, AnEndpointDroppingPublishesKeepsTheRestOfTheConnection) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  Seen seen, watcherSeen;
  auto client = started(optionsFor(endpoint.wsUrl(), "through"), seen);
  auto watcher = started(optionsFor(broker.wsUrl(), "watcher"), watcherSeen);
  ASSERT_TRUE(waitFor([&] { return client->isConnected() && watcher->isConnected(); })) << broker.log();
  ASSERT_TRUE(watcher->subscribe("out", 1, watcherSeen.messageHandler()));
  // Each publish before the switch is acknowledged before it: none of them
  // is left for the endpoint to drop.
  std::atomic<int> sentBefore{0}, acknowledgedBefore{0};
  ASSERT_TRUE(waitFor([&] {
    sentBefore += client->publish("out", "before", 1, [&](bool ok) { acknowledgedBefore += ok ? 1 : 0; }) ? 1 : 0;
    return waitFor([&] { return watcherSeen.messageCount() > 0; }, 200ms);
  }));
  ASSERT_TRUE(waitFor([&] { return acknowledgedBefore.load() == sentBefore.load(); }));

  endpoint.dropPublishes(true);
  std::atomic<int> droppedOutcomes{0}, droppedAcknowledged{0};
  ASSERT_TRUE(client->publish("out", "dropped", 1, [&](bool ok) {
    droppedAcknowledged += ok ? 1 : 0;
    ++droppedOutcomes;
  }));
  ASSERT_TRUE(waitFor([&] { return endpoint.publishesDropped() == 1; }));
  // A subscription of the client still reaches the broker, and a message
  // sent to it (QoS 1: its PUBACK goes back) still comes.
  ASSERT_TRUE(client->subscribe("in", 1, seen.messageHandler()));
  ASSERT_TRUE(waitFor([&] {
    watcher->publish("in", "still here", 1);
    return waitFor([&] { return seen.messageCount() > 0; }, 200ms);
  }));

  endpoint.dropPublishes(false);
  std::atomic<bool> acknowledged{false};
  ASSERT_TRUE(client->publish("out", "after", 1, [&](bool ok) { acknowledged = ok; }));
  EXPECT_TRUE(waitFor([&] { return acknowledged.load(); }));
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(watcherSeen.mutex);
    return watcherSeen.messages.back().second == "after";
  }));
  EXPECT_EQ(droppedOutcomes.load(), 0);
  EXPECT_EQ(endpoint.publishesDropped(), 1);
  EXPECT_EQ(seen.count(MqttStatus::connected), 1u);
  {
    std::lock_guard lock(watcherSeen.mutex);
    for (const auto& m : watcherSeen.messages) EXPECT_NE(m.second, "dropped");
  }
  client->disconnect();
  watcher->disconnect();
  EXPECT_TRUE(waitFor(
      [&] { return seen.count(MqttStatus::disconnected) == 1 && watcherSeen.count(MqttStatus::disconnected) == 1; }));
  // The close ends the unacknowledged publish, unacknowledged.
  EXPECT_TRUE(waitFor([&] { return droppedOutcomes.load() == 1; }));
  EXPECT_EQ(droppedAcknowledged.load(), 0);
}

TEST(MqttClient, SecureWebSocketVerifiesTheBrokersCertificateAndName) {
  MosquittoBroker broker({.users = {}, .persistence = false, .tls = true});
  const std::string byName = "wss://localhost:" + std::to_string(broker.wsPort()) + "/mqtt";
  struct Case {
    const char* name;
    std::string uri;
    std::string caFile;
    bool connects;
  };
  const Case cases[] = {
      {"system CA store", broker.wsUrl(), "", false},
      {"trusted certificate", broker.wsUrl(), broker.caFile(), true},
      {"certificate of another name", byName, broker.caFile(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = optionsFor(c.uri, std::string("tls-") + c.name);
    options.caFile = c.caFile;
    Seen seen;
    auto client = started(options, seen);
    if (c.connects) {
      EXPECT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();
    } else {
      EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= 2; }));
      EXPECT_EQ(seen.count(MqttStatus::connected), 0u);
    }
    client->disconnect();
    // The close reports on the client's thread: heard before `seen` goes.
    EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
  }
}

TEST(MqttClient, RefusesOptionsThatCannotBeSentSafely) {
  struct Case {
    const char* name;
    MqttClientOptions options;
  };
  auto base = optionsFor("ws://127.0.0.1:1/mqtt", "id");
  auto with = [&](auto edit) {
    auto o = base;
    edit(o);
    return o;
  };
  const Case cases[] = {
      {"mqtt scheme", with([](auto& o) { o.serverUri = "mqtt://127.0.0.1:1"; })},
      {"https scheme", with([](auto& o) { o.serverUri = "https://127.0.0.1/mqtt"; })},
      {"empty client id", with([](auto& o) { o.clientId = ""; })},
      {"CRLF in a header value", with([](auto& o) {
         o.httpHeaders = {{"x-a", "v\r\nX-Injected: 1"}};
       })},
      {"LF in a header name", with([](auto& o) {
         o.httpHeaders = {{"x\na", "v"}};
       })},
      {"colon in a header name", with([](auto& o) {
         o.httpHeaders = {{"x-a: b", "v"}};
       })},
      {"NUL in a password", with([](auto& o) { o.password = std::string("a\0b", 3); })},
  };
  EXPECT_NE(MqttClient::create(base), nullptr);
  for (const auto& c : cases) EXPECT_EQ(MqttClient::create(c.options), nullptr) << c.name;

  // Server URIs: only those the library reads as the kit does (and as the
  // endpoint's probe reads them, with libcurl).
  const char* taken[] = {
      "ws://127.0.0.1:1/mqtt", "ws://127.0.0.1:65535/mqtt", "wss://broker.example:8443/custom/path",
      "ws://broker.example",   "wss://broker-1.example./",  "ws://[::1]:1883/mqtt",
      "ws://[::1]/mqtt",       "ws://h_1:1/a/b?c=d&e=%20",  "tcp://127.0.0.1:1883",
  };
  const char* refused[] = {
      "ws://127.0.0.1:0/mqtt",      // no port to connect to
      "ws://127.0.0.1:65536/mqtt",  // read as port 0: 65536 + P reaches P
      "ws://127.0.0.1:66419/mqtt",
      "ws://127.0.0.1:-1/mqtt",
      "ws://127.0.0.1:99999999999999999999/mqtt",
      "ws://127.0.0.1:080000/mqtt",
      "ws://127.0.0.1:abc/mqtt",
      "ws://127.0.0.1:1883abc/mqtt",  // read as 1883
      "ws://127.0.0.1:/mqtt",         // read as port 0
      "ws://:1883/mqtt",
      "ws:///mqtt",
      "ws://",
      "wss://user@broker.example:1/mqtt",
      "ws://127.0.0.1:1/a:b",     // the library takes the port after the path's ':'
      "ws://[::1]:1/a]",          // and a ']' in the path for the IPv6 host's end
      "ws://127.0.0.1:1/mqtt#x",  // a fragment to libcurl, sent by the library
      "ws://::1:1883/mqtt",
      "ws://[::1:1883/mqtt",
      "ws://[not-ipv6]:1/mqtt",
      "ws://br oker:1/mqtt",
      "ws://127.0.0.1:1/mqtt\r\nX-Injected: 1",
      "ws://broker.example\t:1/mqtt",
      "ws://br\xc3\xb6ker:1/mqtt",
      "ws://127.0.0.1:1/%zz",
      "tcp://127.0.0.1",      // the library reads 1883, libcurl 80
      "tcp://127.0.0.1:1/x",  // a path means nothing to plain MQTT
      "WS://127.0.0.1:1/mqtt",
      "mqtt://127.0.0.1:1883",
  };
  for (const char* uri : taken) {
    EXPECT_TRUE(MqttClient::validServerUri(uri)) << uri;
    EXPECT_NE(MqttClient::create(with([&](auto& o) { o.serverUri = uri; })), nullptr) << uri;
  }
  for (const char* uri : refused) {
    EXPECT_FALSE(MqttClient::validServerUri(uri)) << uri;
    EXPECT_EQ(MqttClient::create(with([&](auto& o) { o.serverUri = uri; })), nullptr) << uri;
  }
}

// Accepts one connection on a loopback port and returns what the client sent
// up to the end of its HTTP headers.
std::string readUpgradeRequest(const std::function<void(int port)>& connectTo) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  connectTo(ntohs(addr.sin_port));
  timeval tv{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int fd = ::accept(listener, nullptr, nullptr);
  std::string request;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  ::close(listener);
  return request;
}

// A loopback port that takes connections and never answers them: a connect
// to it stays under way until the client gives up or the test closes it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd_, 8);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  // Takes the next connection within `timeout`; false when none came.
  bool accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }
  // Closes every connection taken: the attempts on them fail.
  void hangUp() {
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST(MqttClient, RetryNowTriesAtOnceButNeverBesideAnAttemptUnderWay) {
  SilentListener server;
  auto options = optionsFor("ws://127.0.0.1:" + std::to_string(server.port()) + "/mqtt", "now");
  // Waits far longer than the test: only retryNow() can make an attempt in time.
  options.firstRetryDelay = 60s;
  options.maxRetryDelay = 60s;
  options.connectTimeoutSeconds = 30;
  Seen seen;
  auto client = started(options, seen);
  ASSERT_TRUE(server.accept(5s));

  // The first attempt is still waiting for an answer: no second connection.
  for (int i = 0; i < 3; ++i) client->retryNow();
  EXPECT_FALSE(server.accept(300ms));

  // It fails; the next retry is a minute away, retryNow() does not wait.
  server.hangUp();
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) == 1; }));
  // A client may probe the endpoint, on a connection of its own, after a failed
  // attempt (this one never answers: an outage); such a connection is no attempt.
  while (server.accept(0ms)) {
  }
  server.hangUp();
  client->retryNow();
  client->retryNow();
  EXPECT_TRUE(server.accept(5s));
  EXPECT_FALSE(server.accept(300ms)) << "two attempts at once";

  // Once the client was told to stop, nothing makes it try again.
  client->disconnect();
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) == 1; }));
  server.hangUp();
  client->retryNow();
  EXPECT_FALSE(server.accept(300ms));
}

TEST(MqttClient, WebSocketUpgradeCarriesPathAndAuthorizerHeaders) {
  // The record outlives the client: the failed connection may still be
  // reported from the client's thread until the client is gone.
  Seen seen;
  std::shared_ptr<MqttClient> client;
  const std::string request = readUpgradeRequest([&](int port) {
    auto options = optionsFor("ws://127.0.0.1:" + std::to_string(port) + "/mqtt", "hdr");
    options.httpHeaders = {{"x-amz-customauthorizer-name", "auth-name"},
                           {"auth-name", "tokenvalue"},
                           {"x-amz-customauthorizer-signature", "c2lnbmF0dXJl+/=="}};
    client = started(options, seen);
  });
  client->disconnect();
  // A report already under way when the client goes may still arrive: the
  // disconnect's own report is the last one.
  EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) >= 1; }));
  EXPECT_EQ(request.rfind("GET /mqtt HTTP/1.1\r\n", 0), 0u) << request;
  for (const char* line : {"\r\nx-amz-customauthorizer-name: auth-name\r\n", "\r\nauth-name: tokenvalue\r\n",
                           "\r\nx-amz-customauthorizer-signature: c2lnbmF0dXJl+/==\r\n"}) {
    EXPECT_NE(request.find(line), std::string::npos) << line << "\nin:\n" << request;
  }
  EXPECT_NE(request.find("Sec-WebSocket-Protocol: mqtt"), std::string::npos) << request;
}

TEST(MqttClient, ReleasedInsideItsOwnHandlerEndsCleanly) {
  MosquittoBroker broker;
  Seen seen;
  std::atomic<bool> released{false};
  auto holder = std::make_shared<std::shared_ptr<MqttClient>>();
  *holder = MqttClient::create(optionsFor(broker.wsUrl(), "self"));
  auto* raw = holder->get();
  raw->setStatusHandler([holder, &released](MqttStatus s) {
    if (s == MqttStatus::connected && *holder) {
      holder->reset();  // last owner lets go on a callback thread
      released = true;
    }
  });
  raw->connect();
  EXPECT_TRUE(waitFor([&] { return released.load(); })) << broker.log();
  // The broker sees the connection go once the control thread closed it.
  Seen other;
  auto second = started(optionsFor(broker.wsUrl(), "self"), other);
  EXPECT_TRUE(waitFor([&] { return second->isConnected(); }));
}

// Clients made, connected and let go at once, over and over from two
// threads, while the client library is slow to take their connects up (the
// status handler it calls holds its thread a moment, as a busy host's
// handler would): clients go while their connect still waits in the
// library's queue, beside connects of other clients.  The library keeps
// using a handle until its connect has answered; the sanitizer runs of this
// test catch a handle destroyed before.  Afterwards a client still works.
TEST(MqttClient, ClientsLetGoWhileTheirConnectWaitsEndCleanly) {
  MosquittoBroker broker;
  // Refused at once by the system (no packet leaves: broadcasting is not
  // allowed on the socket), in the library's own thread.
  const std::string refused = "ws://255.255.255.255:9/mqtt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      for (int i = 0; i < 40; ++i) {
        auto options = optionsFor(i % 8 == 7 ? broker.wsUrl() : refused, "churn");
        options.firstRetryDelay = 1s;
        auto client = MqttClient::create(options);
        client->setStatusHandler([](MqttStatus s) {
          if (s == MqttStatus::connectionError) std::this_thread::sleep_for(5ms);
        });
        client->connect();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
        if (i % 2 == 0) client->disconnect();
        client.reset();  // the handle goes on the client's own thread
      }
    });
  }
  for (auto& t : threads) t.join();
  Seen seen;
  auto client = started(optionsFor(broker.wsUrl(), "after"), seen);
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << broker.log();
  std::atomic<bool> acknowledged{false};
  EXPECT_TRUE(client->publish("after/churn", "ok", 1, [&](bool ok) { acknowledged = ok; }));
  EXPECT_TRUE(waitFor([&] { return acknowledged.load(); }));
}

// A client closed while its connect hangs on a silent broker is closed for
// its user at once, not after the connect's time limit; its handle goes once
// the connect answers, and the client connects again when asked.
TEST(MqttClient, ClosedWhileItsConnectHangsOnASilentBroker) {
  MosquittoBroker broker;
  broker.freeze();
  Seen seen;
  auto options = optionsFor(broker.wsUrl(), "silent");
  options.connectTimeoutSeconds = 60;
  auto client = started(options, seen);
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connecting) == 1; }));
  std::this_thread::sleep_for(300ms);  // the socket is open, the upgrade unanswered
  client->disconnect();
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) == 1; }));
  client->connect();
  broker.thaw();  // the first connect answers; the second one follows it
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }, 20s)) << broker.log();
  EXPECT_EQ(seen.count(MqttStatus::connected), 1u);
  // Released while another connect hangs: the test's exit still ends cleanly.
  broker.freeze();
  auto second = started(optionsFor(broker.wsUrl(), "silent-2"), seen);
  ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::connecting) == 3; }));
  second.reset();
}

// A broker that keeps the connection and answers pings but acknowledges no
// publish (the endpoint drops them): a publish's late handler runs once its
// acknowledgement is late, and once it is overdue the connection is ended as
// a lost one (its delivery answered "late"), said once, and made again; once
// the broker takes publishes again they are acknowledged.
TEST(MqttClient, AConnectionWhosePublishesAreNotAcknowledgedIsEndedAndMadeAgain) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  Seen seen;
  auto client = started(watchedOptionsFor(endpoint.wsUrl(), "stalled", 300ms, 1500ms), seen);
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  std::atomic<int> acknowledged{0};
  ASSERT_TRUE(waitFor([&] { return client->publish("t", "before", 1, [&](bool ok) { acknowledged += ok ? 1 : 0; }); }));
  ASSERT_TRUE(waitFor([&] { return acknowledged.load() == 1; }));

  platform::Console::Capture console;
  endpoint.dropPublishes(true);
  std::mutex mutex;
  std::vector<MqttClient::Delivery> outcomes;
  std::atomic<int> late{0};
  ASSERT_TRUE(client->publish(
      "t", "stalled", 1,
      [&](MqttClient::Delivery d) {
        std::lock_guard lock(mutex);
        outcomes.push_back(d);
      },
      [&] { ++late; }));
  ASSERT_TRUE(waitFor([&] { return late.load() == 1; }));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return !outcomes.empty();
  }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].acknowledged);
    EXPECT_TRUE(outcomes[0].late);
  }
  EXPECT_EQ(late.load(), 1);
  EXPECT_TRUE(waitFor([&] { return seen.count(MqttStatus::connectionError) >= 1; }));
  ASSERT_TRUE(waitFor([&] { return endpoint.connections() >= 2 && client->isConnected(); }));
  const auto warnings = console.lines(platform::Console::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("acknowledged no publish for 1.5 s"), std::string::npos) << warnings[0];

  endpoint.dropPublishes(false);
  ASSERT_TRUE(waitFor([&] { return client->publish("t", "after", 1, [&](bool ok) { acknowledged += ok ? 1 : 0; }); }));
  EXPECT_TRUE(waitFor([&] { return acknowledged.load() == 2; }));
}

// Publishes handed one after the other while their connection ends with
// publishes waiting: each is kept once, by its late handler or by its answer
// (or at once, when publish() refuses it), and the keeps come in the order
// the publishes were handed, however slow a keep is and however long a
// hand-over takes.  The connection is ended by the client when the broker
// acknowledges nothing, or lost when the broker goes (the library answers
// the waiting publishes one at a time then, before it reports the loss).
TEST(MqttClient, PublishesHandedWhileTheirConnectionEndsAreKeptInTheOrderHanded) {
  struct Case {
    const char* name;
    bool brokerKilled;
  };
  for (const Case& c : {Case{"stalled", false}, Case{"broker killed", true}}) {
    SCOPED_TRACE(c.name);
    MosquittoBroker broker;
    ScriptedEndpoint endpoint(broker.wsPort());
    Seen seen;
    // Killed: only the loss answers them.
    auto options = c.brokerKilled ? watchedOptionsFor(endpoint.wsUrl(), "ending", 10min, 0ms)
                                  : watchedOptionsFor(endpoint.wsUrl(), "ending", 200ms, 1s);
    // A hand-over that takes a while, as on a busy machine: the end finds a
    // publish being handed over.
    options.beforeSendForTesting = [] { std::this_thread::sleep_for(1ms); };
    auto client = started(options, seen);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    endpoint.dropPublishes(true);

    // What a caller that keeps undelivered positions in a store does: once
    // each, and a write takes a moment.
    struct Keeper {
      std::mutex mutex;
      std::set<int> done;
      std::vector<int> order;
      void keep(int n) {
        {
          std::lock_guard lock(mutex);
          if (!done.insert(n).second) return;
          order.push_back(n);
        }
        std::this_thread::sleep_for(1ms);
      }
      std::size_t count() {
        std::lock_guard lock(mutex);
        return order.size();
      }
    };
    auto keeper = std::make_shared<Keeper>();
    int handed = 0;
    // Until the connection was ended, and a little after.
    for (int after = 0; after < 200; ++handed) {
      if (!client->isConnected()) ++after;
      if (c.brokerKilled && handed == 200) broker.kill();
      const int n = handed;
      const bool taken = client->publish(
          "t", std::to_string(n), 1,
          [keeper, n](MqttClient::Delivery d) {
            if (!d.acknowledged) keeper->keep(n);
          },
          [keeper, n] { keeper->keep(n); });
      if (!taken) keeper->keep(n);
      ASSERT_LT(handed, 100000) << "the connection was never ended";
    }
    client->disconnect();  // answers what waits on a connection made again
    ASSERT_TRUE(waitFor([&] { return keeper->count() == static_cast<std::size_t>(handed); }, 60s))
        << keeper->count() << " of " << handed << " kept";
    // Its last status is in before `seen` goes with this case.
    ASSERT_TRUE(waitFor([&] { return seen.count(MqttStatus::disconnected) == 1; }));
    std::lock_guard lock(keeper->mutex);
    std::vector<int> inOrder(keeper->order.size());
    std::iota(inOrder.begin(), inOrder.end(), 0);
    const auto first = std::mismatch(keeper->order.begin(), keeper->order.end(), inOrder.begin()).first;
    EXPECT_TRUE(keeper->order == inOrder)
        << handed << " handed; first kept out of place at " << (first - keeper->order.begin()) << ": "
        << (first == keeper->order.end() ? -1 : *first);
  }
}

// A delivery handler that publishes again when its publish failed, as a
// naive retry does, while the publishes of a connection ended for a missing
// acknowledgement are answered: its new publish is refused at once, so the
// answering ends and the connection is made again.
TEST(MqttClient, AFailureAnswerThatPublishesAgainEndsTheAnswering) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  Seen seen;
  auto client = started(watchedOptionsFor(endpoint.wsUrl(), "retrying", 200ms, 1s), seen);
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  endpoint.dropPublishes(true);
  // Bounded, so that a client that loops still ends the test.
  constexpr int kBound = 1000;
  std::atomic<int> answers{0}, refused{0};
  std::function<void(bool)> retry = [&](bool ok) {
    if (ok || ++answers >= kBound) return;
    if (!client->publish("t", "again", 1, retry)) ++refused;
  };
  ASSERT_TRUE(client->publish("t", "first", 1, retry));
  ASSERT_TRUE(waitFor([&] { return answers.load() > 0 && endpoint.connections() >= 2 && client->isConnected(); }));
  EXPECT_EQ(answers.load(), 1) << "the answering went on with each publish made again";
  EXPECT_EQ(refused.load(), 1);
}

// The late handler of a publish made on a new connection runs when its own
// acknowledgement is late, not when that of a publish made before the
// connection was made again would have been overdue.
TEST(MqttClient, APublishOnAConnectionMadeAgainIsSeenLateInItsOwnTime) {
  MosquittoBroker broker;
  ScriptedEndpoint endpoint(broker.wsPort());
  Seen seen;
  auto client = started(watchedOptionsFor(endpoint.wsUrl(), "again", 200ms, 10min), seen);  // the limit: never reached
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  endpoint.dropPublishes(true);
  std::atomic<int> firstLate{0}, secondLate{0}, answered{0};
  ASSERT_TRUE(client->publish(
      "t", "first", 1, [&](bool) { ++answered; }, [&] { ++firstLate; }));
  ASSERT_TRUE(waitFor([&] { return firstLate.load() == 1; }));
  // A stop and a start with no gap: the first publish is answered, a new
  // connection made.
  client->disconnect();
  client->connect();
  ASSERT_TRUE(waitFor([&] { return answered.load() == 1 && endpoint.connections() >= 2 && client->isConnected(); }));
  ASSERT_TRUE(client->publish(
      "t", "second", 1, [&](bool) { ++answered; }, [&] { ++secondLate; }));
  EXPECT_TRUE(waitFor([&] { return secondLate.load() == 1; }));
  // The close answers the second publish: before the counters its handler
  // writes go with the test.
  client->disconnect();
  EXPECT_TRUE(waitFor([&] { return answered.load() == 2; }));
}

}  // namespace
}  // namespace pelk::test

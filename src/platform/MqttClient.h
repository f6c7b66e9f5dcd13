#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelk::platform {

// Connection states reported to the status handler.
enum class MqttStatus : int {
  unknown = 0,
  connecting = 1,
  connected = 2,
  disconnected = 3,
  connectionRefused = 4,
  connectionError = 5,
  protocolError = 6,
};

struct MqttClientOptions {
  // "ws://host:port/path" or "wss://host:port/path"; also "tcp://host:port"
  // (plain MQTT, for local tools and tests).  Nothing else is accepted
  // (validServerUri).
  std::string serverUri;
  std::string clientId;
  std::string username;
  std::string password;
  bool cleanSession = true;
  // Sent with the WebSocket upgrade request.  Names and values holding CR, LF
  // or NUL (and names holding ':' or blanks) make the options invalid.
  std::vector<std::pair<std::string, std::string>> httpHeaders;
  // wss: the certificate is always verified, host name included.  Empty uses
  // the system's CA store; a file of PEM certificates replaces it (tests).
  std::string caFile;
  int keepAliveSeconds = 45;
  int connectTimeoutSeconds = 10;
  // Backoff of the retries after a failed connect or a lost connection: the
  // first wait, doubled after each failure up to the maximum, and back to the
  // first once connected.  Each wait is shortened by a random part of up to a
  // quarter, so that clients that lost the same broker do not come back in
  // step; it never exceeds the maximum.  The maximum bounds how long a
  // broker that accepts connections again waits for this client, however
  // long it was away: the wait, plus the second or so from an attempt to the
  // connection that a reconnect takes even on loopback, stays under 5 s.  A
  // refused attempt every few seconds costs little; being offline longer
  // than needed leaves positions in the buffer.
  std::chrono::milliseconds firstRetryDelay{1000};
  std::chrono::milliseconds maxRetryDelay{3000};
  // A broker that refused the login refuses it a second later as well: the
  // attempt after a refusal waits 30 s, doubled after each further refusal up
  // to 5 min (less the same random part), and back to the first once
  // connected.  That is two attempts a minute at first and twelve an hour in
  // the end, where the pace above would dial twenty a minute for as long as
  // the process lives.  A refusal is any of:
  // - a CONNACK refusing the client (bad user name or password, not
  //   authorized, client id or protocol version rejected); code 3 "server
  //   unavailable" is an outage;
  // - an HTTP 401, 403 or 407 answering the WebSocket upgrade, or a proxy's
  //   CONNECT;
  // - the endpoint taking the connection (the upgrade included) and closing
  //   it before any CONNACK and before the connect's time limit, three
  //   attempts in a row or more, each seen so by the probe below (a
  //   broker that refuses a login by closing), for `refusalByClosingAfter`
  //   (a node whose login backend is not up yet closes so while it boots).
  // The library reports the last two as it reports an outage: from the second
  // attempt in a row that ended so (never after the first), the endpoint is
  // probed: what it does with a connection of its own (EndpointProbe.h), on
  // the road the attempt took, and the answer decides; a close 2 s or more after the
  // attempt began is never a refusal's.  Once refused, an attempt that ends
  // the same way after the wait goes on with the refusal: a refusal by
  // closing at once, unprobed; an HTTP refusal once the endpoint, probed
  // again, still answers a refusing status.  A refused login costs one attempt per
  // wait; one that ends otherwise (the endpoint gone or changed meanwhile)
  // ends the refusal.  An outage (nothing
  // listening, a reset, a time-out, any other HTTP status, a name that does
  // not resolve, no descriptor free for the socket) keeps the pace above, and
  // retryNow() leaves this wait alone: a network change does not mend a
  // login.  Refusals and a process out of descriptors are said once on the
  // console, until a connection is made; the whole judgement is
  // MqttFailureJudge.h.
  std::chrono::milliseconds refusedRetryDelay{30000};
  std::chrono::milliseconds maxRefusedRetryDelay{300000};
  std::chrono::milliseconds refusalByClosingAfter{30000};
  // Attempts that have failed at the outage's pace (no CONNACK, no refusal)
  // for this long in a row are said once on the console, at Warning level:
  // the endpoint, the road the attempts take (direct, or the proxy named in
  // the environment) and what the last one met; and, after such a line, the
  // connection once it is made again.  A shorter outage (a broker restart)
  // says nothing.
  std::chrono::milliseconds outageSaidAfter{120000};
  // A broker may keep the connection and answer pings while it takes no
  // publish any more (RabbitMQ closes its publishing channel when its login
  // backend is away at a publish check; a cluster cut between its nodes).
  // Only acknowledgements tell, so a publish with a delivery handler that
  // waits longer than `acknowledgementLimit`, while nothing else was
  // acknowledged in that time either, ends the connection as a loss would:
  // its deliveries are answered false (`Delivery::late`), the connection is
  // closed and made again at the outage's pace, and one Warning line says
  // so (once, until a publish is acknowledged again).  An acknowledgement
  // takes milliseconds on a LAN and seconds over a slow mobile link, never
  // tens of seconds; the keep-alive alone would take ~1.5 x 45 s to notice a
  // frozen broker.  Zero or less: never.
  std::chrono::milliseconds acknowledgementLimit{10000};
  // A publish's `onLate` (see publish()) is called once its acknowledgement
  // has been waited for this long: what waits in memory for it can be
  // written down before the limit above ends the wait.
  std::chrono::milliseconds acknowledgementLateAfter{1000};
  // Called before each connect attempt, on the client's control thread with
  // no lock of the client held: the user name and password of that attempt,
  // for a login that carries the time it was made.  Unset (or answering a
  // value that holds NUL), the attempt logs in with `username` and `password`.
  std::function<std::pair<std::string, std::string>()> login;
  // Tests: called by publish() after it took the delivery handler and before
  // it hands the message to the library.
  std::function<void()> beforeSendForTesting;
};

// An MQTT 3.1.1 client over WebSocket (Eclipse Paho async).  connect() keeps
// the connection up until disconnect(): a failed connect is retried with
// backoff and a lost connection is reconnected.  Every handler runs on a
// client thread with no lock of the client held; handlers may call back into
// the client (subscribe, publish, connect, disconnect).  The underlying
// connection handle is only ever created and destroyed on the client's own
// control thread, never on a thread that delivers callbacks.
class MqttClient {
 public:
  // `session`: the connect() the status is about (what it answered).  A
  // status of a session that was closed may still arrive after the close
  // and after a later connect(): its session tells it apart.
  using StatusHandler = std::function<void(MqttStatus status, std::uint64_t session)>;
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
  // Outcome of a QoS 1 publish: acknowledged once the broker acknowledged
  // it, not when it cannot be any more (connection lost, client closed, send
  // failed).  It reads as that bool, for handlers that ask nothing else.
  struct Delivery {
    bool acknowledged = false;
    // Not acknowledged because the connection was ended for a missing
    // acknowledgement (MqttClientOptions::acknowledgementLimit): the broker
    // stopped taking publishes, not (as far as the client saw) one message.
    bool late = false;
    operator bool() const { return acknowledged; }  // NOLINT(google-explicit-constructor)
  };
  using DeliveryHandler = std::function<void(Delivery outcome)>;

  // Null when the options are invalid (a server URI validServerUri refuses,
  // header with CR/LF/NUL, empty client id).
  static std::shared_ptr<MqttClient> create(MqttClientOptions options);
  // True when the options would be accepted by create().
  static bool validOptions(const MqttClientOptions& options);
  // True for a server URI the library reads as the kit does:
  // "ws://host[:port][/path]", "wss://host[:port][/path]" (port 80 or 443
  // when none) or "tcp://host:port".  The host: letters, digits, '-', '.',
  // '_', or an IPv6 address in brackets; the port: 1 to 65535, in at most
  // five digits; the path: RFC 3986 path and query characters except ':',
  // '[', ']' and '#'.  Anything else (a port that would wrap or is not a
  // number, an empty host, a user part, control characters) is refused.
  static bool validServerUri(const std::string& uri);

  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Set before connect(); called once per status change.  "connected" is
  // reported exactly once for each connection that was established.
  void setStatusHandler(StatusHandler handler);
  // The same, for a handler that follows one session at a time.
  void setStatusHandler(std::function<void(MqttStatus)> handler);

  // Starts connecting and keeps trying until disconnect(); returns at once,
  // answering the session the statuses of this connection will name.  Does
  // nothing while already connecting or connected (answers that session).
  std::uint64_t connect();
  // Closes the connection and stops every retry; returns at once.  An attempt
  // under way is ended too: the status "disconnected" follows at once, and a
  // connection the attempt still makes is closed.  A later connect() starts
  // afresh.
  void disconnect();
  // The session of the connection wanted now (what connect() answered); 0
  // when none is.  A session ends only at disconnect(): a connection lost
  // and made again by the client's own retries stays the same session.
  std::uint64_t session() const;
  // While a connection is wanted (connect() without disconnect()) but down
  // and waiting for its next retry: tries at once instead, and the backoff
  // starts again from the first wait.  Nothing while connected, while an
  // attempt is under way (a second one is never started beside it) or while
  // the wait follows a refused login.  For a change of the network, after
  // which the wait is not worth waiting out.
  void retryNow();

  // Each returns whether the request was handed to the connection (false
  // while not connected).  Subscriptions take exact topics; `handler` gets the
  // messages of that topic.
  bool subscribe(const std::string& topic, int qos, MessageHandler handler);
  bool unsubscribe(const std::string& topic);
  // `onDelivered` (optional) is called exactly once when the publish was
  // accepted here (true answered); never when false is answered.  A loss of
  // the connection reported while the message is being handed over answers
  // false, once: publish() then either answers false (the library refused the
  // message) or calls the handler with false before it answers true.  While
  // the publishes a lost connection held are being answered false, one made
  // with a handler (or one whose hand-over ends then) answers true and is
  // answered false in its turn among them, so that the handlers run in the
  // order the publishes were made; one made by such a handler itself answers
  // false, so that a handler publishing again ends.  The loss counts from
  // the first sign of it: the library giving up a waiting publish, or
  // refusing one for a connection it saw go (that one answers true).
  // `onLate` (optional, with `onDelivered`): called at most once, on the
  // client's control thread, when the acknowledgement has been waited for
  // MqttClientOptions::acknowledgementLateAfter; the late handlers of
  // several publishes run one after the other, in the order the publishes
  // were handed over.  `onDelivered` still gets the outcome later.
  bool publish(const std::string& topic, const std::string& payload, int qos, DeliveryHandler onDelivered = {},
               std::function<void()> onLate = {});

  MqttStatus status() const;
  bool isConnected() const;
  // What refused the last refused connect, until a connection is made:
  // "CONNACK code 5, not authorized", "HTTP 401 at the WebSocket upgrade",
  // "HTTP 407 from the proxy at its CONNECT", "closed before any CONNACK on
  // every attempt for 30 s".  Empty when none was.
  std::string refusal() const;
  const MqttClientOptions& options() const;

  struct State;

 private:
  explicit MqttClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace pelk::platform

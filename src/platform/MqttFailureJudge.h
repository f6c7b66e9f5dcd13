#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/Console.h"
#include "platform/EndpointProbe.h"
#include "platform/MqttClient.h"

namespace pelk::platform {

// The judgement of a failed connect attempt, in one place: what the attempt
// saw, what the endpoint answered when probed, and what came before in the
// row of failed attempts go in; the next wait, whether to probe the endpoint
// first, the status to report and the console line to print come out.  A pure
// function: the client only gathers the inputs and carries out the answer.
// docs/ARCHITECTURE.md ("A failed attempt") has it as a table.

// What one attempt saw.
struct FailedAttempt {
  enum class Ending {
    // The library took no attempt (no handle, or it refused the request).
    notStarted,
    // The library does not speak the endpoint's scheme.
    badProtocol,
    // A CONNACK refusing the client: `connackCode` 1 to 5.
    connack,
    // The connection ended before any CONNACK (nothing listening, a reset,
    // an HTTP error at the WebSocket upgrade, a close after the CONNECT, ...).
    noConnack,
    // A connection that was up was lost.
    lost,
  };
  // No descriptor could be made right after a `noConnack` ending: the
  // attempt's socket could not be made either.
  enum class Descriptors {
    enough,
    processLimit,  // EMFILE: the process's limit (RLIMIT_NOFILE)
    systemLimit,   // ENFILE: the system's
  };
  Ending ending = Ending::noConnack;
  int connackCode = 0;
  std::chrono::milliseconds took{0};           // noConnack: from the request to the failure
  std::chrono::steady_clock::time_point at{};  // noConnack: when it failed
  Descriptors descriptors = Descriptors::enough;
  // noConnack: the MQTT library's own word on the failure.  It cannot name
  // an HTTP status, but it tells a connection that was never made ("TCP/TLS
  // connect failure": nothing listening, a reset) from one refused at the
  // upgrade ("socket error") and from one closed after the CONNECT.
  std::string sign;
  // noConnack: the road the attempt took (mqttLibraryRoad), for the line
  // that says a connection long not made.
  RoadShown road;

  static FailedAttempt of(Ending ending) {
    FailedAttempt attempt;
    attempt.ending = ending;
    return attempt;
  }
};

// What came before: the failed attempts since the last connection (or since
// the client was started afresh).
struct AttemptRow {
  // The form of the refusal being waited out.
  enum class Refused { none, connack, httpStatus, closed };
  // Attempts in a row that ended without a CONNACK before their time limit,
  // and of those, how many the endpoint was seen to take (the probe after
  // each answered that it takes connections).
  int quick = 0;
  int closes = 0;
  // When the first of `closes` failed.
  std::optional<std::chrono::steady_clock::time_point> closingSince;
  Refused refused = Refused::none;
  // Waits taken at each pace, for the doubling.
  int outageSteps = 0;
  int refusalSteps = 0;
  // What refused the last refused login ("CONNACK code 5, not authorized"),
  // and for a refusal by an HTTP status or by closing, the library's word on
  // the attempt that was judged so: an attempt that ends with another word
  // (the endpoint gone meanwhile) is not the same refusal, and ends a
  // refusal by closing.
  std::string refusal;
  std::string refusalSign;
  // When the first of the failed attempts at the outage's pace since the
  // last CONNACK or refusal failed, and what the last of them met, in words
  // (with `failureSign`, the library's word it was found with: an attempt
  // the endpoint was not probed after that ends with the same word met the
  // same).
  std::optional<std::chrono::steady_clock::time_point> failingSince;
  std::string failure;
  std::string failureSign;
  // Said once per episode, until a connection is made.
  bool refusalSaid = false;
  bool shortageSaid = false;
  bool outageSaid = false;

  // The row of a client started afresh (connect() after disconnect()): a new
  // login, so nothing is known of it; what was said and what refused last
  // stay until a connection is made.
  AttemptRow afresh() const;
  bool operator==(const AttemptRow&) const = default;
};

// The client's set-up that the judgement reads.
struct AttemptRules {
  std::string endpoint;  // the server URI, as the console line names it
  std::chrono::milliseconds firstWait{1000};
  std::chrono::milliseconds maxWait{3000};
  std::chrono::milliseconds firstRefusedWait{30000};
  std::chrono::milliseconds maxRefusedWait{300000};
  std::chrono::seconds connectLimit{10};
  // Closes before any CONNACK make a refusal only once they have gone on
  // this long.
  std::chrono::milliseconds refusalByClosingAfter{30000};
  // Failed attempts at the outage's pace for this long are said.
  std::chrono::milliseconds outageSaidAfter{120000};
};

struct FailureVerdict {
  enum class Pace { outage, refusal };
  // Probe the endpoint (probeEndpoint) and judge again with its answer; nothing
  // below holds then, and the row is left as it was.
  bool probe = false;
  AttemptRow row;
  Pace pace = Pace::outage;
  // The wait before the next attempt, less a random part of up to `spread`.
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds spread{0};
  MqttStatus status = MqttStatus::connectionError;
  // A console line; empty for none.
  std::string say;
  Console::Level sayLevel = Console::Level::Error;
};

// `answer`: what the endpoint answered when probed; none when it was not.
FailureVerdict judgeFailedAttempt(const FailedAttempt& attempt, const std::optional<EndpointAnswer>& answer,
                                  const AttemptRow& row, const AttemptRules& rules);

// The console line for a connection made after the row `row` (the episode
// it ends): one after a long outage was said; empty for none.
std::string connectedAgainLine(const AttemptRow& row, const AttemptRules& rules);

}  // namespace pelk::platform

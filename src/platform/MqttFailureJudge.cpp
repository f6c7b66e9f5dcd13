#include "platform/MqttFailureJudge.h"

#include <algorithm>

namespace pelk::platform {
namespace {

using std::chrono::milliseconds;

// An attempt that ran to within this of its time limit timed out.
constexpr milliseconds kTimeLimitMargin{500};
// Closes before any CONNACK, each seen by the probe, that make a refusal
// (when they have also gone on for `refusalByClosingAfter`): a broker that
// refuses a login by closing does so again and again, where one going down
// does it once or twice.  A node whose login backend is not up yet closes
// as one that refuses does, for as long as it boots: the closes are taken for
// a refusal only once they have lasted the refusal's first wait, so that a
// boot shorter than that is connected to at the outage's pace, and a longer
// one at worst keeps the kit away for no longer than it lasted.
constexpr int kClosesRefuse = 3;
// A close before any CONNACK this long after the attempt began is no refused
// login.  A broker or its auth backend denies a login within milliseconds of
// the CONNECT (RabbitMQ closes 3-4 ms after it); the attempt's time adds only
// the connection's own round trips (TCP, TLS, the upgrade), well under a
// second on any network a broker is reached over.  A node that closes
// seconds after the CONNECT is waiting for something else (a cluster peer
// that is away: its client id registration times out after 5 s): an outage.
constexpr milliseconds kLateClose{2000};
// Past this many doublings every wait is at its maximum.
constexpr int kMostSteps = 40;

// The wait after `steps` waits at this pace: the first, doubled after each,
// up to the maximum.
milliseconds paced(milliseconds first, milliseconds most, int steps) {
  most = std::max(most, first);
  milliseconds wait = first;
  for (int i = 0; i < steps && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

// Nothing of the quick failures before counts any more.
void startAgain(AttemptRow& row) {
  row.quick = row.closes = 0;
  row.closingSince.reset();
}

bool refusesLogin(int httpStatus) { return httpStatus == 401 || httpStatus == 403 || httpStatus == 407; }

std::string lasting(milliseconds span) {
  if (span.count() % 60000 == 0) return std::to_string(span.count() / 60000) + " min";
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

std::string connackRefusal(int code) {
  static constexpr const char* kMeaning[] = {"",
                                             "protocol version not accepted",
                                             "client id not accepted",
                                             "server unavailable",
                                             "bad user name or password",
                                             "not authorized"};
  return "CONNACK code " + std::to_string(code) + ", " + kMeaning[code];
}

class Verdict {
 public:
  Verdict(const AttemptRow& row, const AttemptRules& rules) : rules_(rules) { v_.row = row; }

  // The outage's pace; `probing` (the time the probe took) is taken off.
  FailureVerdict outage(milliseconds probing = milliseconds(0)) {
    const milliseconds base = paced(rules_.firstWait, rules_.maxWait, v_.row.outageSteps);
    v_.row.outageSteps = std::min(v_.row.outageSteps + 1, kMostSteps);
    v_.pace = FailureVerdict::Pace::outage;
    v_.wait = std::max(base - probing, milliseconds(0));
    v_.spread = base / 4;
    return v_;
  }
  FailureVerdict outage(MqttStatus status) {
    v_.status = status;
    return outage();
  }
  // A refused login: the refusal's pace, said once per episode.  `what`
  // empty: the refusal waited out goes on.
  FailureVerdict refused(AttemptRow::Refused form, const std::string& what) {
    const milliseconds base = paced(rules_.firstRefusedWait, rules_.maxRefusedWait, v_.row.refusalSteps);
    v_.row.refusalSteps = std::min(v_.row.refusalSteps + 1, kMostSteps);
    startAgain(v_.row);
    v_.row.refused = form;
    if (!what.empty()) v_.row.refusal = what;
    v_.pace = FailureVerdict::Pace::refusal;
    v_.wait = base;
    v_.spread = base / 4;
    v_.status = MqttStatus::connectionRefused;
    if (!v_.row.refusalSaid) {
      v_.row.refusalSaid = true;
      v_.say =
          "MQTT connection refused by " + rules_.endpoint + " (" + v_.row.refusal + "); positions wait in the buffer";
    }
    return v_;
  }
  // Nothing can be made of the attempt before the endpoint is probed.
  FailureVerdict probe(const AttemptRow& row) {
    FailureVerdict v;
    v.probe = true;
    v.row = row;
    return v;
  }
  AttemptRow& row() { return v_.row; }
  void say(std::string line) { v_.say = std::move(line); }

 private:
  const AttemptRules& rules_;
  FailureVerdict v_;
};

}  // namespace

AttemptRow AttemptRow::afresh() const {
  AttemptRow row;
  row.refusal = refusal;
  row.refusalSaid = refusalSaid;
  row.shortageSaid = shortageSaid;
  row.outageSaid = outageSaid;
  return row;
}

namespace {

FailureVerdict judge(const FailedAttempt& attempt, const std::optional<EndpointAnswer>& answer, const AttemptRow& row,
                     const AttemptRules& rules) {
  using Ending = FailedAttempt::Ending;
  using Refused = AttemptRow::Refused;
  using Kind = EndpointAnswer::Kind;
  Verdict verdict(row, rules);
  AttemptRow& next = verdict.row();

  switch (attempt.ending) {
    case Ending::notStarted:
    case Ending::lost:
      return verdict.outage();
    case Ending::badProtocol:
      return verdict.outage(MqttStatus::protocolError);
    case Ending::connack:
      startAgain(next);
      if (attempt.connackCode < 1 || attempt.connackCode > 5 || attempt.connackCode == 3) {
        // "Server unavailable": the broker is there but cannot serve; an
        // outage, said by nobody.
        next.refused = Refused::none;
        return verdict.outage();
      }
      return verdict.refused(Refused::connack, connackRefusal(attempt.connackCode));
    case Ending::noConnack:
      break;
  }

  if (attempt.descriptors != FailedAttempt::Descriptors::enough) {
    // The attempt never left the process, nor would the probe: nothing is
    // learnt of the endpoint.  The outage's pace holds, so that the
    // connection comes up as soon as a descriptor is free; the cause is said
    // once, as nothing else would say it.
    startAgain(next);
    if (!next.shortageSaid) {
      next.shortageSaid = true;
      verdict.say("MQTT connection to " + rules.endpoint + " cannot be made: " +
                  (attempt.descriptors == FailedAttempt::Descriptors::processLimit
                       ? "the process has reached its limit of open file descriptors (RLIMIT_NOFILE)"
                       : "the system has reached its limit of open files") +
                  "; retrying, positions wait in the buffer");
    }
    return verdict.outage();
  }

  if (attempt.took >= std::chrono::duration_cast<milliseconds>(rules.connectLimit) - kTimeLimitMargin) {
    // Ran out its time: a broker or a road that does not answer.
    startAgain(next);
    next.refused = Refused::none;
    return verdict.outage();
  }

  const bool sameSign = row.refused != Refused::none && attempt.sign == row.refusalSign;
  if (sameSign && row.refused == Refused::closed && attempt.took < kLateClose) {
    // Closed as the refusal waited out was (the library's word is the same):
    // the refusal goes on at once, without probing the endpoint again.
    return verdict.refused(row.refused, "");
  }
  if (sameSign && row.refused == Refused::httpStatus && !answer) {
    // The library has one word for every HTTP status at the upgrade (the
    // 503 of an ingress whose broker restarts as for the 401): the endpoint
    // is probed once after each refusal wait, and only a refusing status
    // makes the refusal go on.
    return verdict.probe(row);
  }
  if (row.refused == Refused::httpStatus || row.refused == Refused::closed) {
    // Another status, a failure of another kind (nothing listening now) or
    // a close long after the CONNECT: the endpoint went or changed meanwhile
    // and is not waited for at the refusal's pace.  A node back from a
    // restart closes attempts as the refusing one did while its login
    // backend starts: those closes are no refusal before they have lasted
    // `refusalByClosingAfter` again.
    next.refused = Refused::none;
  }

  next.quick = row.quick + 1;
  if (!answer) {
    // The first of a row is not probed after: the probe is a connection
    // too, and behind a balancer that takes turns it would take every other
    // turn, leaving the attempts the same one.
    if (next.quick >= 2) return verdict.probe(row);
    return verdict.outage();
  }
  switch (answer->kind) {
    case Kind::httpStatus:
      if (refusesLogin(answer->status)) {
        // The login (or the proxy's) is refused: sending it again changes
        // nothing.
        next.refusalSign = attempt.sign;
        return verdict.refused(Refused::httpStatus, "HTTP " + std::to_string(answer->status) +
                                                        (answer->fromProxy ? " from the proxy at its CONNECT"
                                                                           : " at the WebSocket upgrade"));
      }
      // 404 or 503 from an ingress whose broker restarts, 429 from a busy
      // one: an outage; the row starts again.
      startAgain(next);
      return verdict.outage(answer->took);
    case Kind::upgraded:
    case Kind::connected:
      if (attempt.took >= kLateClose) {
        // Closed long after the CONNECT: no refused login, and the closes
        // before it no row of refusals.
        startAgain(next);
        return verdict.outage(answer->took);
      }
      // The endpoint takes connections: this attempt was closed before any
      // CONNACK.  Only such attempts count; the row's first, never probed
      // after, may have met nothing listening.
      next.closes = row.closes + 1;
      if (!next.closingSince) next.closingSince = attempt.at;
      if (next.closes >= kClosesRefuse && attempt.at - *next.closingSince >= rules.refusalByClosingAfter) {
        next.refusalSign = attempt.sign;
        return verdict.refused(
            Refused::closed, "closed before any CONNACK on every attempt for " + lasting(rules.refusalByClosingAfter));
      }
      return verdict.outage(answer->took);
    case Kind::notProbed:
      // No probe could take the attempt's road: nothing is learnt.
      return verdict.outage(answer->took);
    case Kind::unreachable:
      break;
  }
  // Nothing listening, a reset, a time-out: the row starts again.
  startAgain(next);
  return verdict.outage(answer->took);
}

// What an attempt at the outage's pace met, in words: from the endpoint's
// answer when it was probed, else from the library's word on the road taken.
std::string failureWords(const FailedAttempt& attempt, const std::optional<EndpointAnswer>& answer,
                         const AttemptRow& row, const AttemptRules& rules) {
  using Failure = EndpointAnswer::Failure;
  if (attempt.took >= std::chrono::duration_cast<milliseconds>(rules.connectLimit) - kTimeLimitMargin) {
    return "no answer within the connect's time limit of " + lasting(rules.connectLimit);
  }
  if (answer) {
    switch (answer->kind) {
      case EndpointAnswer::Kind::httpStatus:
        return answer->fromProxy ? "the proxy answered its CONNECT with HTTP " + std::to_string(answer->status)
                                 : "HTTP " + std::to_string(answer->status) + " at the WebSocket upgrade";
      case EndpointAnswer::Kind::upgraded:
      case EndpointAnswer::Kind::connected:
        return "closed before any CONNACK";
      case EndpointAnswer::Kind::unreachable:
        switch (answer->failure) {
          case Failure::nameNotResolved:
            return "the endpoint's host name not resolved";
          case Failure::proxyNameNotResolved:
            return "the proxy's host name not resolved";
          case Failure::nothingListening:
            return "nothing listening";
          case Failure::proxyNotReachable:
            return "the proxy not reachable";
          case Failure::timedOut:
            return "no answer in time";
          case Failure::tls:
            return "the TLS handshake failed";
          case Failure::closed:
            return "closed before any answer";
          case Failure::unknown:
            break;
        }
        break;
      case EndpointAnswer::Kind::notProbed:
        break;
    }
  }
  if (!row.failure.empty() && attempt.sign == row.failureSign) return row.failure;
  const bool proxied = attempt.road.proxied;
  if (attempt.sign == "TCP/TLS connect failure") {
    return proxied ? "the proxy not reachable" : "no connection (the host name not resolved, or nothing listening)";
  }
  if (attempt.sign == "TCP connect timeout") return "no answer in time";
  if (attempt.sign == "socket error") {
    return proxied ? "refused by the proxy or at the WebSocket upgrade"
                   : "failed at the TLS handshake or the WebSocket upgrade";
  }
  if (attempt.sign == "TCP connect completion failure") return "closed before any CONNACK";
  return "failed";
}

}  // namespace

FailureVerdict judgeFailedAttempt(const FailedAttempt& attempt, const std::optional<EndpointAnswer>& answer,
                                  const AttemptRow& row, const AttemptRules& rules) {
  FailureVerdict v = judge(attempt, answer, row, rules);
  if (v.probe) return v;
  AttemptRow& next = v.row;
  if (v.pace == FailureVerdict::Pace::refusal || attempt.ending == FailedAttempt::Ending::connack) {
    // The endpoint answered: whatever comes next is a new outage.
    next.failingSince.reset();
    next.failure.clear();
    next.failureSign.clear();
    return v;
  }
  // Only attempts that tried the road count; a lost connection starts the
  // span with the first attempt after it.
  if (attempt.ending != FailedAttempt::Ending::noConnack || attempt.descriptors != FailedAttempt::Descriptors::enough) {
    return v;
  }
  // Failed attempts at the outage's pace: a broker restart lasts seconds and
  // is said by nobody; a connection not made for minutes (a proxy that is
  // down, a name that does not resolve) leaves the host offline until
  // someone looks, and is said once, with what the attempts meet.
  if (!next.failingSince) next.failingSince = attempt.at;
  next.failure = failureWords(attempt, answer, row, rules);
  next.failureSign = attempt.sign;
  if (!next.outageSaid && attempt.at - *next.failingSince >= rules.outageSaidAfter) {
    next.outageSaid = true;
    v.say = "MQTT connection to " + rules.endpoint + " not made for " + lasting(rules.outageSaidAfter) + ", " +
            attempt.road.words + ": " + next.failure +
            (attempt.sign.empty() ? "" : " (the MQTT library: \"" + attempt.sign + "\")") +
            "; retrying, positions wait in the buffer";
    v.sayLevel = Console::Level::Warning;
  }
  return v;
}

std::string connectedAgainLine(const AttemptRow& row, const AttemptRules& rules) {
  if (!row.outageSaid) return "";
  return "MQTT connection to " + rules.endpoint + " made again";
}

}  // namespace pelk::platform

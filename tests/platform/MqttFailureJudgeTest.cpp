// The judgement of a failed connect attempt, as a table: no sockets, no
// threads.  The socket tests in MqttClientTest.cpp show each form end to end.

#include "platform/MqttFailureJudge.h"

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace pelk::platform {
namespace {

using namespace std::chrono_literals;
using Ending = FailedAttempt::Ending;
using Refused = AttemptRow::Refused;
using Kind = EndpointAnswer::Kind;

// The times of the table, from an instant of the test's choosing.
const std::chrono::steady_clock::time_point kT0 = std::chrono::steady_clock::time_point{} + 1h;

// Renders every field of a row as one string, each time as milliseconds past kT0. kT0 is an hour
// past the steady clock's zero, so even an offset of 0 differs from a default time_point. When a
// case fails, EXPECT_EQ on two such strings prints both rows whole.
std::string describe(const AttemptRow& r) {
  std::ostringstream out;
  out << "quick " << r.quick << ", closes " << r.closes;
  // closingSince is printed only when set, so a row with no close time and one whose closes began
  // at offset 0 ("since 0 ms") read differently.
  if (r.closingSince)
    out << " since " << std::chrono::duration_cast<std::chrono::milliseconds>(*r.closingSince - kT0).count() << " ms";
  out << ", refused " << static_cast<int>(r.refused) << ", steps " << r.outageSteps << "/" << r.refusalSteps
      << ", refusal \"" << r.refusal << "\" sign \"" << r.refusalSign << "\"";
  if (r.failingSince)
    out << ", failing since " << std::chrono::duration_cast<std::chrono::milliseconds>(*r.failingSince - kT0).count()
        << " ms";
  // The failure's text and the library's sign are printed together when either is non-empty; a row
  // with both empty shows neither.
  if (!r.failure.empty() || !r.failureSign.empty())
    out << ", met \"" << r.failure << "\" (\"" << r.failureSign << "\")";
  // Each said flag adds its words only when true, so two strings differ in these words exactly
  // when the flags differ.
  out << (r.refusalSaid ? ", refusal said" : "") << (r.shortageSaid ? ", shortage said" : "")
      << (r.outageSaid ? ", outage said" : "");
  return out.str();
}

// Renders a verdict as one string; for a probe only the row is rendered, so a probe verdict's
// wait, spread, status and words are never compared.
std::string describe(const FailureVerdict& v) {
  if (v.probe) return "probe; row " + describe(v.row);
  std::ostringstream out;
  // Any pace other than refusal prints as "outage", so the outage() helper below can leave pace as
  // it was constructed.
  out << (v.pace == FailureVerdict::Pace::refusal ? "refusal" : "outage") << " wait " << v.wait.count()
      << " ms less up to " << v.spread.count() << " ms, status " << static_cast<int>(v.status) << ", say \"" << v.say
      << "\"";
  // The level is compared only when there is a line to say; a silent verdict's level is ignored.
  if (!v.say.empty()) out << " at level " << static_cast<int>(v.sayLevel);
  out << "; row " << describe(v.row);
  return out.str();
}

// The expected verdicts hold these rules to their values: waits of 1000 ms doubling to at most
// 3000 ms at the outage's pace, and 30000 ms doubling to at most 300000 ms at the refusal's. They
// also hold a connect time limit of 10 s, closes lasting 30 s before they refuse, and failures
// said once they have run 120 s. E.g. four refusal steps: 30000 doubled four times is 480000, held
// to 300000.
const AttemptRules kRules{"ws://broker/mqtt", 1000ms, 3000ms, 30000ms, 300000ms, 10s, 30s, 120s};

// A row, from an empty one.
struct Row {
  // The row being built; each setter returns *this so calls chain, and fields never set keep
  // AttemptRow's defaults.
  AttemptRow r;
  // Sets the count of quick failures and how many of them were closes; the closes default to none.
  Row& quick(int n, int closes = 0) {
    r.quick = n;
    r.closes = closes;
    return *this;
  }
  // The first of the closes failed at `at`.
  Row& closingSince(std::chrono::milliseconds at) {
    r.closingSince = kT0 + at;
    return *this;
  }
  // Steps already taken at each pace. In the table the next wait is the pace's first doubled once
  // per step: outage steps(2) gives 4000 ms, held to 3000 ms.
  Row& steps(int outage, int refusal = 0) {
    r.outageSteps = outage;
    r.refusalSteps = refusal;
    return *this;
  }
  // A refusal being waited out, said.
  Row& refused(Refused form, std::string what) {
    r.refused = form;
    r.refusal = std::move(what);
    // Marks the refusal said as well, so every refused row built here has had its line given;
    // expected rows keep this flag and the text even where the kind returns to none.
    r.refusalSaid = true;
    return *this;
  }
  Row& shortageSaid() {
    r.shortageSaid = true;
    return *this;
  }
  // Attempts at the outage's pace have failed since `since`, the last
  // meeting `what` (the library's word `sign`).
  Row& failing(std::chrono::milliseconds since, std::string what, std::string sign = "") {
    // The span is measured from here: with failingSince at 0 ms, an attempt at 120 s is said and
    // one at 119999 ms is not.
    r.failingSince = kT0 + since;
    r.failure = std::move(what);
    r.failureSign = std::move(sign);
    return *this;
  }
  Row& outageSaid() {
    r.outageSaid = true;
    return *this;
  }
  // The library's word on the attempt judged refused.
  Row& sign(std::string word) {
    // The kept word decides what follows an HTTP refusal: an attempt with the same sign is probed,
    // one with another sign ends the refusal.
    r.refusalSign = std::move(word);
    return *this;
  }
  // Lets a Row stand wherever an AttemptRow is taken: in the Case fields, as the row of an
  // expected verdict, and in the afresh test.
  operator AttemptRow() const { return r; }  // NOLINT: a builder
};

// An attempt ended in the given way, taking `took`, with enough descriptors unless told otherwise.
FailedAttempt ended(Ending ending, std::chrono::milliseconds took = 0ms,
                    FailedAttempt::Descriptors descriptors = FailedAttempt::Descriptors::enough) {
  FailedAttempt attempt = FailedAttempt::of(ending);
  attempt.took = took;
  attempt.descriptors = descriptors;
  return attempt;
}
// Failed `at` after the table's first instant, on the road `road` (direct
// when none is named).
FailedAttempt quick(std::string sign = "", std::chrono::milliseconds at = 0ms, RoadShown road = {false, "direct"}) {
  // A failure with no CONNACK after 40 ms, far inside lateClose's 5000 ms, so the table expects it
  // counted among the quick failures.
  FailedAttempt attempt = ended(Ending::noConnack, 40ms);
  attempt.sign = std::move(sign);
  attempt.at = kT0 + at;
  attempt.road = std::move(road);
  return attempt;
}
// A quick failure with no library word; only its time varies, which the closes' 30 s and the
// outage's 2 min are measured against.
FailedAttempt quickAt(std::chrono::milliseconds at) { return quick("", at); }
// Closed 5 s after the attempt began (the CONNECT went out), `at`.
FailedAttempt lateClose(std::chrono::milliseconds at) {
  FailedAttempt attempt = quick("TCP connect completion failure", at);
  attempt.took = 5000ms;
  return attempt;
}
// Takes 9600 ms with the library's time-out word. The verdicts record kTimeLimit as what it met,
// with that word as its sign, and clear the row's quick failures.
FailedAttempt timedOut(std::chrono::milliseconds at = 0ms) {
  FailedAttempt attempt = quick("TCP connect timeout", at);
  attempt.took = 9600ms;
  return attempt;
}
// An attempt short of descriptors, ended in 3 ms; the table expects no probe and the shortage said
// once.
FailedAttempt shortOf(FailedAttempt::Descriptors descriptors) { return ended(Ending::noConnack, 3ms, descriptors); }
// A CONNACK with the given code; in the table code 3 is an outage and codes 4 and 5 refuse.
FailedAttempt connack(int code) {
  FailedAttempt attempt = FailedAttempt::of(Ending::connack);
  attempt.connackCode = code;
  return attempt;
}
// An endpoint probe's answer. fromProxy marks a status as the proxy's answer to its CONNECT rather
// than the endpoint's at the upgrade, as 407 and 502 show. failure names what an unreachable
// answer met.
EndpointAnswer answered(Kind kind, int status = 0, std::chrono::milliseconds took = 0ms, bool fromProxy = false,
                        EndpointAnswer::Failure failure = EndpointAnswer::Failure::unknown) {
  EndpointAnswer answer;
  answer.failure = failure;
  answer.kind = kind;
  answer.status = status;
  answer.took = took;
  answer.fromProxy = fromProxy;
  return answer;
}

// An expected verdict at the outage's pace; status defaults to connectionError and no line is
// said.
FailureVerdict outage(std::chrono::milliseconds wait, std::chrono::milliseconds spread, AttemptRow row,
                      MqttStatus status = MqttStatus::connectionError, std::string say = "") {
  FailureVerdict v;
  v.row = std::move(row);
  v.wait = wait;
  v.spread = spread;
  v.status = status;
  v.say = std::move(say);
  return v;
}
// An expected refusal verdict with status connectionRefused. Its spread is a quarter of the wait,
// as the outage cases give by hand (1000 ms with 250 ms), so 30000 ms spreads 7500 ms.
FailureVerdict refusal(std::chrono::milliseconds wait, AttemptRow row, std::string say = "") {
  FailureVerdict v = outage(wait, wait / 4, std::move(row), MqttStatus::connectionRefused, std::move(say));
  v.pace = FailureVerdict::Pace::refusal;
  return v;
}
// The verdict, with a line at Warning level.
FailureVerdict warned(FailureVerdict v, std::string line) {
  // The level goes with the line because describe() compares the level only when a line is
  // present.
  v.say = std::move(line);
  v.sayLevel = Console::Level::Warning;
  return v;
}
// An expected probe verdict: in the table's probe cases the row comes back as it went in, and only
// that row is compared.
FailureVerdict probe(AttemptRow row) {
  FailureVerdict v;
  v.probe = true;
  v.row = std::move(row);
  return v;
}

// What a timed-out attempt is recorded as having met.
const std::string kTimeLimit = "no answer within the connect's time limit of 10 s";

std::string refusedLine(const std::string& what) {
  return "MQTT connection refused by ws://broker/mqtt (" + what + "); positions wait in the buffer";
}

// Each case passes one failed attempt, the probe's answer if one was made, and the row so far to
// judgeFailedAttempt. It compares pace, wait, spread, status, line and the row to carry on against
// the expected verdict.
TEST(MqttFailureJudge, EachAttemptAnswerAndRowHasItsWaitAndWord) {
  const std::string http401 = "HTTP 401 at the WebSocket upgrade";
  const std::string closed = "closed before any CONNACK on every attempt for 30 s";
  const std::string shortage =
      "MQTT connection to ws://broker/mqtt cannot be made: the process has reached its limit of open file "
      "descriptors (RLIMIT_NOFILE); retrying, positions wait in the buffer";
  // One entry of the table; answer is empty when no probe preceded the judging, and for a quick
  // failure after the row's first that empty answer is what yields a probe verdict.
  struct Case {
    const char* name;
    FailedAttempt attempt;
    std::optional<EndpointAnswer> answer;
    AttemptRow row;
    FailureVerdict expected;
  };
  const std::string proxy407 = "HTTP 407 from the proxy at its CONNECT";
  const std::string connack5 = "CONNACK code 5, not authorized";
  const std::string connack4 = "CONNACK code 4, bad user name or password";
  const std::string nothing = "nothing listening";
  const std::string closedEarly = "closed before any CONNACK";
  const std::string tcpFailure = "TCP/TLS connect failure";
  const std::string socketError = "socket error";
  const std::string completion = "TCP connect completion failure";
  const std::string http403 = "HTTP 403 at the WebSocket upgrade";
  const std::string direct = "no connection (the host name not resolved, or nothing listening)";
  const RoadShown proxied{true, "through the proxy http://proxy:3128 (http_proxy)"};
  // A probe answer that met an unreachable proxy, the failure the proxied 2 min cases carry as
  // "the proxy not reachable".
  const EndpointAnswer unreachableProxy =
      answered(Kind::unreachable, 0, 0ms, false, EndpointAnswer::Failure::proxyNotReachable);
  const std::string noProxy = "the proxy not reachable";
  const std::string proxy502 = "the proxy answered its CONNECT with HTTP 502";
  const std::string proxyLine =
      "MQTT connection to ws://broker/mqtt not made for 2 min, through the proxy http://proxy:3128 (http_proxy): the "
      "proxy not reachable (the MQTT library: \"TCP/TLS connect failure\"); retrying, positions wait in the buffer";
  using D = FailedAttempt::Descriptors;
  // Worked case, "nothing listening": the row had one outage step, so its wait is 2000 ms, and the
  // probe took 300 ms, leaving 1700 ms. The spread is a quarter of 2000 ms, 500 ms, and quick
  // failures and closes start again at none. Closes since 0 ms judged at 29999 ms stay an outage;
  // at 30 s they refuse.
  const Case cases[] = {
      // Outages, at their pace.
      {"a lost connection: the first wait", ended(Ending::lost), {}, Row(), outage(1000ms, 250ms, Row().steps(1))},
      {"the outage's wait doubles up to its maximum",
       ended(Ending::lost),
       {},
       Row().steps(2),
       outage(3000ms, 750ms, Row().steps(3))},
      {"no attempt made",
       ended(Ending::notStarted),
       {},
       Row().quick(1),
       outage(1000ms, 250ms, Row().quick(1).steps(1))},
      {"a scheme the library does not speak",
       ended(Ending::badProtocol),
       {},
       Row(),
       outage(1000ms, 250ms, Row().steps(1), MqttStatus::protocolError)},
      {"CONNACK 3, server unavailable: an outage, said by nobody",
       connack(3),
       {},
       Row().quick(1),
       outage(1000ms, 250ms, Row().steps(1))},
      {"a time-out starts the row again",
       timedOut(),
       {},
       Row().quick(2, 1),
       outage(1000ms, 250ms, Row().steps(1).failing(0ms, kTimeLimit, "TCP connect timeout"))},
      // Quick failures without a CONNACK: the endpoint is probed from the second on.
      {"the row's first is not probed after",
       quick(),
       {},
       Row(),
       outage(1000ms, 250ms, Row().quick(1).steps(1).failing(0ms, "failed"))},
      {"the second is probed after", quick(), {}, Row().quick(1).steps(1), probe(Row().quick(1).steps(1))},
      {"nothing listening: the row starts again, less the probe's time", quick(),
       answered(Kind::unreachable, 0, 300ms, false, EndpointAnswer::Failure::nothingListening),
       Row().quick(3, 2).closingSince(0ms).steps(1), outage(1700ms, 500ms, Row().steps(2).failing(0ms, nothing))},
      {"HTTP 503 is an outage", quick(), answered(Kind::httpStatus, 503), Row().quick(1),
       outage(1000ms, 250ms, Row().steps(1).failing(0ms, "HTTP 503 at the WebSocket upgrade"))},
      {"no probe could take the attempt's road", quick(), answered(Kind::notProbed), Row().quick(1),
       outage(1000ms, 250ms, Row().quick(2).steps(1).failing(0ms, "failed"))},
      {"an upgrade taken: the attempt was closed before any CONNACK", quickAt(2s), answered(Kind::upgraded),
       Row().quick(1), outage(1000ms, 250ms, Row().quick(2, 1).closingSince(2s).steps(1).failing(2s, closedEarly))},
      // The row's first failure, never probed after, may have met nothing
      // listening: two closes seen after it are no refusal.
      {"a failure never probed after is no close", quickAt(3s), answered(Kind::upgraded),
       Row().quick(2, 1).closingSince(0ms),
       outage(1000ms, 250ms, Row().quick(3, 2).closingSince(0ms).steps(1).failing(3s, closedEarly))},
      // A node whose login backend is not up yet closes as one that refuses:
      // closes make a refusal only once they have lasted the refusal's first
      // wait.
      {"a third close seen before the closes have lasted 30 s is no refusal", quickAt(29999ms),
       answered(Kind::connected), Row().quick(3, 2).closingSince(0ms),
       outage(1000ms, 250ms, Row().quick(4, 3).closingSince(0ms).steps(1).failing(29999ms, closedEarly))},
      // Refusals, at theirs, said once per episode.
      {"closes that have lasted 30 s refuse, and the library's word on them is kept", quick(completion, 30s),
       answered(Kind::connected), Row().quick(11, 10).closingSince(0ms).steps(10),
       refusal(30000ms, Row().steps(10, 1).refused(Refused::closed, closed).sign(completion), refusedLine(closed))},
      {"but not before the third", quickAt(40s), answered(Kind::upgraded), Row().quick(2, 1).closingSince(0ms),
       outage(1000ms, 250ms, Row().quick(3, 2).closingSince(0ms).steps(1).failing(40s, closedEarly))},
      {"HTTP 401 at the upgrade refuses", quick(socketError), answered(Kind::httpStatus, 401), Row().quick(1),
       refusal(30000ms, Row().steps(0, 1).refused(Refused::httpStatus, http401).sign(socketError),
               refusedLine(http401))},
      {"the proxy's 407 refuses", quick(socketError), answered(Kind::httpStatus, 407, 0ms, true), Row().quick(1),
       refusal(30000ms, Row().steps(0, 1).refused(Refused::httpStatus, proxy407).sign(socketError),
               refusedLine(proxy407))},
      {"CONNACK 5 refuses",
       connack(5),
       {},
       Row().quick(1),
       refusal(30000ms, Row().steps(0, 1).refused(Refused::connack, connack5), refusedLine(connack5))},
      {"a refusal said already is not said again; the wait doubles to its maximum",
       connack(4),
       {},
       Row().steps(0, 4).refused(Refused::connack, connack5),
       refusal(300000ms, Row().steps(0, 5).refused(Refused::connack, connack4))},
      // A refusal without a CONNACK is remembered: after its wait, an attempt
      // that fails the same way goes on with the refusal, with no probe.
      // The library's word is the same for every HTTP status at the
      // upgrade: after each wait of an HTTP refusal the endpoint is probed,
      // and only a refusing status goes on with it.
      {"after an HTTP refusal's wait, an attempt failing the same way is probed after",
       quick(socketError),
       {},
       Row().steps(0, 1).refused(Refused::httpStatus, http401).sign(socketError),
       probe(Row().steps(0, 1).refused(Refused::httpStatus, http401).sign(socketError))},
      {"the endpoint still refusing: the refusal goes on, not said again", quick(socketError),
       answered(Kind::httpStatus, 403), Row().steps(0, 1).refused(Refused::httpStatus, http401).sign(socketError),
       refusal(60000ms, Row().steps(0, 2).refused(Refused::httpStatus, http403).sign(socketError))},
      {"the endpoint answering 503 now: an outage, and the refusal ended", quick(socketError),
       answered(Kind::httpStatus, 503), Row().steps(0, 1).refused(Refused::httpStatus, http401).sign(socketError),
       outage(1000ms, 250ms,
              Row()
                  .steps(1, 1)
                  .refused(Refused::none, http401)
                  .sign(socketError)
                  .failing(0ms, "HTTP 503 at the WebSocket upgrade", socketError))},
      {"after an HTTP refusal, an attempt the library says was never made ends the refusal",
       quick("TCP/TLS connect failure"),
       {},
       Row().steps(0, 1).refused(Refused::httpStatus, http401).sign(socketError),
       outage(1000ms, 250ms,
              Row()
                  .quick(1)
                  .steps(1, 1)
                  .refused(Refused::none, http401)
                  .sign(socketError)
                  .failing(0ms, direct, tcpFailure))},
      {"a refusal by closing goes on at once",
       quick(completion),
       {},
       Row().steps(0, 2).refused(Refused::closed, closed).sign(completion),
       refusal(120000ms, Row().steps(0, 3).refused(Refused::closed, closed).sign(completion))},
      // A login denied is closed within milliseconds of the CONNECT; a node
      // waiting for something else (a cluster peer away) closes seconds
      // after it: an outage, and no close of a refusal.
      {"a close seconds after the CONNECT starts the row of closes again", lateClose(40s), answered(Kind::upgraded),
       Row().quick(3, 2).closingSince(0ms),
       outage(1000ms, 250ms, Row().steps(1).failing(40s, closedEarly, completion))},
      {"and ends a refusal by closing",
       lateClose(40s),
       {},
       Row().steps(0, 1).refused(Refused::closed, closed).sign(completion),
       outage(1000ms, 250ms,
              Row()
                  .quick(1)
                  .steps(1, 1)
                  .refused(Refused::none, closed)
                  .sign(completion)
                  .failing(40s, closedEarly, completion))},
      // The endpoint gone meanwhile, a node back closes while its login
      // backend starts as the one that refused did: its closes must last
      // again before they are a refusal.
      {"after a refusal by closing, an attempt the library ends otherwise forgets the refusal",
       quick("TCP/TLS connect failure"),
       {},
       Row().steps(0, 1).refused(Refused::closed, closed).sign("TCP connect completion failure"),
       outage(1000ms, 250ms,
              Row()
                  .quick(1)
                  .steps(1, 1)
                  .refused(Refused::none, closed)
                  .sign("TCP connect completion failure")
                  .failing(0ms, direct, tcpFailure))},
      {"after a refusal, a time-out is an outage and the refusal forgotten",
       timedOut(),
       {},
       Row().steps(0, 1).refused(Refused::closed, closed),
       outage(1000ms, 250ms,
              Row().steps(1, 1).refused(Refused::none, closed).failing(0ms, kTimeLimit, "TCP connect timeout"))},
      // Attempts failing at the outage's pace for 2 min are said once, at
      // Warning level, with the road they take and what the last one met.
      {"failing for less than 2 min says nothing", quick(tcpFailure, 119999ms, proxied), unreachableProxy,
       Row().quick(1).failing(0ms, noProxy, tcpFailure),
       outage(1000ms, 250ms, Row().steps(1).failing(0ms, noProxy, tcpFailure))},
      {"failing for 2 min is said", quick(tcpFailure, 120s, proxied), unreachableProxy,
       Row().quick(1).failing(0ms, noProxy, tcpFailure),
       warned(outage(1000ms, 250ms, Row().steps(1).failing(0ms, noProxy, tcpFailure).outageSaid()), proxyLine)},
      {"an attempt not probed after keeps what the answer found with the same word",
       quick(tcpFailure, 121s, proxied),
       {},
       Row().steps(1).failing(0ms, noProxy, tcpFailure),
       warned(outage(2000ms, 500ms, Row().quick(1).steps(2).failing(0ms, noProxy, tcpFailure).outageSaid()),
              proxyLine)},
      {"said once per episode",
       quick(tcpFailure, 200s, proxied),
       {},
       Row().steps(2).failing(0ms, noProxy, tcpFailure).outageSaid(),
       outage(3000ms, 750ms, Row().quick(1).steps(3).failing(0ms, noProxy, tcpFailure).outageSaid())},
      {"the proxy's HTTP status", quick("socket error", 120s, proxied), answered(Kind::httpStatus, 502, 0ms, true),
       Row().quick(1).failing(0ms, noProxy, tcpFailure),
       warned(outage(1000ms, 250ms, Row().steps(1).failing(0ms, proxy502, "socket error").outageSaid()),
              "MQTT connection to ws://broker/mqtt not made for 2 min, through the proxy http://proxy:3128 "
              "(http_proxy): the proxy answered its CONNECT with HTTP 502 (the MQTT library: \"socket error\"); "
              "retrying, positions wait in the buffer")},
      {"time-outs, direct",
       timedOut(120s),
       {},
       Row().failing(0ms, kTimeLimit, "TCP connect timeout"),
       warned(outage(1000ms, 250ms, Row().steps(1).failing(0ms, kTimeLimit, "TCP connect timeout").outageSaid()),
              "MQTT connection to ws://broker/mqtt not made for 2 min, direct: no answer within the connect's time "
              "limit of 10 s (the MQTT library: \"TCP connect timeout\"); retrying, positions wait in the buffer")},
      {"a refusal starts the span again", quick("socket error", 120s), answered(Kind::httpStatus, 401),
       Row().quick(1).failing(0ms, noProxy, tcpFailure),
       refusal(30000ms, Row().steps(0, 1).refused(Refused::httpStatus, http401).sign("socket error"),
               refusedLine(http401))},
      {"so does a CONNACK", connack(3), {}, Row().failing(0ms, nothing), outage(1000ms, 250ms, Row().steps(1))},
      {"a lost connection leaves it as it was",
       ended(Ending::lost),
       {},
       Row().failing(0ms, nothing),
       outage(1000ms, 250ms, Row().steps(1).failing(0ms, nothing))},
      {"so does an attempt out of descriptors",
       shortOf(D::processLimit),
       {},
       Row().failing(0ms, nothing).shortageSaid(),
       outage(1000ms, 250ms, Row().steps(1).failing(0ms, nothing).shortageSaid())},
      // A process out of descriptors: said once, at the outage's pace, no probe.
      {"out of descriptors is said",
       shortOf(D::processLimit),
       {},
       Row().quick(1, 1),
       outage(1000ms, 250ms, Row().steps(1).shortageSaid(), MqttStatus::connectionError, shortage)},
      {"and said once",
       shortOf(D::systemLimit),
       {},
       Row().steps(1).shortageSaid(),
       outage(2000ms, 500ms, Row().steps(2).shortageSaid())},
      {"a refusal waited out is kept through a shortage",
       shortOf(D::processLimit),
       {},
       Row().steps(0, 1).refused(Refused::httpStatus, http401).shortageSaid(),
       outage(1000ms, 250ms, Row().steps(1, 1).refused(Refused::httpStatus, http401).shortageSaid())},
  };
  // The case's name is streamed with any failure, so a mismatch points at its entry in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(judgeFailedAttempt(c.attempt, c.answer, c.row, kRules)), describe(c.expected)) << c.name;
  }
}

// Started afresh (a new login), a client knows nothing of its endpoint; what
// was said stays said until a connection is made, which is said after a long
// outage was.
TEST(MqttFailureJudge, ARowStartedAfreshKeepsOnlyWhatWasSaid) {
  // The text a refusal by closing was recorded with.
  const std::string closed = "closed before any CONNACK on every attempt for 30 s";
  // A row with every field set, so the comparison shows each field afresh() drops.
  const AttemptRow row = Row()
                             .quick(2, 1)
                             .closingSince(5s)
                             .steps(3, 2)
                             .refused(Refused::closed, closed)
                             .sign("TCP connect completion failure")
                             .failing(1s, "nothing listening", "TCP/TLS connect failure")
                             .shortageSaid()
                             .outageSaid();
  // afresh() keeps the refusal's text and its said flag, and the shortage and outage said. The
  // refusal's kind returns to none, and counts, steps, times, failure and signs are cleared.
  EXPECT_EQ(describe(row.afresh()), describe(Row().refused(Refused::none, closed).shortageSaid().outageSaid()));
  // With a long outage said, a connection made again gets its line naming the endpoint from the
  // rules.
  EXPECT_EQ(connectedAgainLine(row, kRules), "MQTT connection to ws://broker/mqtt made again");
  // A row whose outage was never said gets an empty line, even with a refusal and a shortage said.
  EXPECT_EQ(connectedAgainLine(Row().refused(Refused::httpStatus, "HTTP 401 at the WebSocket upgrade").shortageSaid(),
                               kRules),
            "");
}

}  // namespace
}  // namespace pelk::platform

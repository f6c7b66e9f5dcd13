#include "platform/EndpointProbe.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/MosquittoBroker.h"
#include "support/ProxyEnvironment.h"
#include "support/ScriptedEndpoint.h"

namespace pelk::test {
namespace {

using platform::EndpointAnswer;
using platform::EndpointProbe;
using Way = ScriptedEndpoint::Way;

// The proxy the MQTT library takes, read from its one variable as it reads it;
// a setting it cannot use as the probe would is no road for the probe.
TEST(EndpointProbe, ProxySettingsAreReadAsTheMqttLibraryReadsThem) {
  struct Case {
    bool secure;
    const char* setting;
    platform::ProxyRoad expected;
  };
  const auto road = [](std::string url, std::string user = "", std::string password = "", bool userOnly = false) {
    platform::ProxyRoad r;
    r.url = std::move(url);
    r.credentials = !user.empty();
    r.userOnly = userOnly;
    r.user = std::move(user);
    r.password = std::move(password);
    return r;
  };
  platform::ProxyRoad unusable;
  unusable.usable = false;
  const Case cases[] = {
      {false, nullptr, road("")},
      {false, "http://proxy:3128", road("http://proxy:3128")},
      {false, "proxy:3128/", road("http://proxy:3128")},
      {false, "proxy", road("http://proxy:8080")},
      {true, "https://proxy:3128", road("http://proxy:3128")},
      {true, "proxy:3128", road("http://proxy:3128")},
      {false, "http://us%40er:p%3Ass@proxy:3128", road("http://proxy:3128", "us@er", "p:ss")},
      {false, "http://@proxy:3128", road("http://proxy:3128")},
      // Read by the library as a host name that resolves to nothing.
      {true, "http://proxy:3128", unusable},
      {false, "https://proxy:3128", unusable},
      {false, "", unusable},
      {false, "proxy:0", unusable},
      // A user without a password, sent without the ':' as the library does.
      {false, "http://user@proxy:3128", road("http://proxy:3128", "user", "", true)},
      // A '%' the library never ends reading.
      {false, "http://us%zer:pw@proxy:3128", unusable},
  };
  for (const auto& c : cases) {
    const platform::ProxyRoad road = platform::mqttLibraryProxy(c.secure, c.setting);
    SCOPED_TRACE(std::string(c.secure ? "https_proxy=" : "http_proxy=") + (c.setting ? c.setting : "(unset)"));
    EXPECT_EQ(road.usable, c.expected.usable);
    EXPECT_EQ(road.url, c.expected.url);
    EXPECT_EQ(road.credentials, c.expected.credentials);
    EXPECT_EQ(road.user, c.expected.user);
    EXPECT_EQ(road.password, c.expected.password);
    EXPECT_EQ(road.userOnly, c.expected.userOnly);
  }
}

// The probe after a failed attempt takes the road the attempt took: the
// proxy the MQTT library reads from the environment (http_proxy for ws://,
// https_proxy for wss://, through a CONNECT tunnel), or none; never one that
// only libcurl reads.  Behind a tunnel the status read is the endpoint's.
TEST(EndpointProbe, TheProbeTakesTheAttemptsRoad) {
  MosquittoBroker tlsBroker({.users = {}, .persistence = false, .tls = true});
  ScriptedEndpoint endpoint;  // refuses the login at the upgrade
  endpoint.answer(Way::httpStatus, 401);
  ScriptedEndpoint refusingProxy;
  refusingProxy.answer(Way::httpStatus, 407);
  ScriptedEndpoint tunnel;
  tunnel.answer(Way::tunnel);
  const std::string refusing = "http://127.0.0.1:" + std::to_string(refusingProxy.port());
  const std::string tunnelling = "127.0.0.1:" + std::to_string(tunnel.port());

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    bool secure;
    EndpointAnswer::Kind kind;
    int status;
    int refusingProxyConnections;
    int tunnelConnections;
  };
  const Case cases[] = {
      {"proxies only libcurl reads",
       {{"ALL_PROXY", refusing}, {"HTTP_PROXY", refusing}, {"HTTPS_PROXY", refusing}},
       false,
       EndpointAnswer::Kind::httpStatus,
       401,
       0,
       0},
      {"the same over wss",
       {{"ALL_PROXY", refusing}, {"HTTPS_PROXY", refusing}, {"all_proxy", refusing}},
       true,
       EndpointAnswer::Kind::upgraded,
       0,
       0,
       0},
      {"http_proxy: a tunnel to a ws endpoint",
       {{"http_proxy", tunnelling}},
       false,
       EndpointAnswer::Kind::httpStatus,
       401,
       0,
       1},
      {"no_proxy naming the endpoint, which the library does not read",
       {{"http_proxy", "http://" + tunnelling}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
       false,
       EndpointAnswer::Kind::httpStatus,
       401,
       0,
       1},
      {"https_proxy: a tunnel to a wss endpoint",
       {{"https_proxy", tunnelling}},
       true,
       EndpointAnswer::Kind::upgraded,
       0,
       0,
       1},
      {"a proxy that refuses the tunnel",
       {{"http_proxy", refusing}},
       false,
       EndpointAnswer::Kind::httpStatus,
       407,
       1,
       0},
      // The library sends "user" alone; so does the probe, and the proxy
      // refuses it as it refuses a wrong password.
      {"a user without a password at a proxy that refuses it",
       {{"http_proxy", "http://user@127.0.0.1:" + std::to_string(refusingProxy.port())}},
       false,
       EndpointAnswer::Kind::httpStatus,
       407,
       1,
       0},
      // The library reads "http://" in https_proxy as part of a host name:
      // its attempts never leave; neither does the probe.
      {"an https_proxy the library cannot use",
       {{"https_proxy", refusing}},
       true,
       EndpointAnswer::Kind::notProbed,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int refusedBefore = refusingProxy.connections();
    const int tunnelledBefore = tunnel.connections();
    EndpointAnswer answer;
    {
      ProxyEnvironment environment(c.environment);
      EndpointProbe probe;
      probe.serverUri = c.secure ? tlsBroker.wsUrl() : endpoint.wsUrl();
      probe.caFile = c.secure ? tlsBroker.caFile() : "";
      answer = platform::probeEndpoint(probe);
    }
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(refusingProxy.connections() - refusedBefore, c.refusingProxyConnections);
    EXPECT_EQ(tunnel.connections() - tunnelledBefore, c.tunnelConnections);
  }
}

// The road a console line names: the proxy the library takes, never its user
// and password, also for a setting the library cannot take as a proxy.
TEST(EndpointProbe, TheRoadIsNamedWithoutCredentials) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    const char* uri;
    bool proxied;
    const char* words;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://proxy:3128"}}, "ws://broker/mqtt", false, "direct"},
      {{{"http_proxy", "http://us:pw@proxy:3128"}},
       "ws://broker/mqtt",
       true,
       "through the proxy http://proxy:3128 (http_proxy)"},
      {{{"https_proxy", "proxy:3128"}, {"no_proxy", "broker"}},
       "wss://broker/mqtt",
       true,
       "through the proxy http://proxy:3128 (https_proxy), no_proxy not read for MQTT"},
      {{{"https_proxy", "http://us:p@ss@proxy:3128"}},
       "wss://broker/mqtt",
       true,
       "through https_proxy \"http://proxy:3128\", a setting the MQTT library cannot take as a proxy (it reads "
       "https_proxy as [https://][user:password@]host[:port])"},
      // Credentials holding "://" (before or in the password) show nothing of themselves.
      {{{"https_proxy", "user:secret@https://proxy:8080"}},
       "wss://broker/mqtt",
       true,
       "through https_proxy \"https://proxy:8080\", a setting the MQTT library cannot take as a proxy (it reads "
       "https_proxy as [https://][user:password@]host[:port])"},
      {{{"http_proxy", "user:pa://ss@proxy:0"}},
       "ws://broker/mqtt",
       true,
       "through http_proxy \"proxy:0\", a setting the MQTT library cannot take as a proxy (it reads "
       "http_proxy as [http://][user:password@]host[:port])"},
  };
  for (const auto& c : cases) {
    ProxyEnvironment environment(c.environment);
    const platform::RoadShown road = platform::mqttLibraryRoad(c.uri);
    EXPECT_EQ(road.proxied, c.proxied) << c.words;
    EXPECT_EQ(road.words, c.words);
  }
}

}  // namespace
}  // namespace pelk::test

#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace pelk::test {

// Every proxy variable the MQTT library or libcurl reads, set as given for as
// long as it lives and unset otherwise; the environment as it was afterwards.
// The MQTT library reads the variables on its own threads: made before any
// client of the test and kept until each is gone.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) was_.emplace_back(name, value);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : was_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> was_;
};

}  // namespace pelk::test

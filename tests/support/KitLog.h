#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#include "foundation/LoggerManager.h"

namespace pelk::test {

// Lines of the kit's log (written only while the log is switched on) that
// hold `text`.
inline std::size_t kitLogLines(const std::string& text) {
  std::ifstream file(LoggerManager::fileUrl());
  std::size_t n = 0;
  for (std::string line; std::getline(file, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// What the kit logs once the broker has acknowledged a live position.
inline constexpr const char* kPositionAcknowledgedLine = "location updated status  true";

}  // namespace pelk::test

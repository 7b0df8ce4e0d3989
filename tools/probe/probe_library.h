// One request through the shipped library, ended early by QELC_Shutdown from
// a timer thread when a timeout is set.
#pragma once

#include <cstdint>
#include <string>

#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {

struct LibraryResult {
  bool started = false;  // QELC_Init worked
  bool ok = false;
  bool timedOut = false;  // our timer ended it
  std::uint32_t code = 0;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool hasPhrase = false;
  std::string phrase;  // UTF-8
};

// timeoutMs 0: the library's own schedule.
LibraryResult LibraryRequest(StunKit::Socket fd, const std::string& server, std::uint16_t port, unsigned timeoutMs);

}  // namespace Probe

// Command line of the probe.
#pragma once

#include <cstdint>
#include <string>

namespace Probe {

struct Options {
  std::string server;          // empty: start the bundled server on loopback
  std::uint16_t port = 3478;
  std::string localAddress;    // empty: leave the socket unbound
  std::uint16_t localPort = 0;
  bool json = false;
};

// False with a message in error; help is set when the usage was asked for.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error, bool& help);
const char* UsageText();

}  // namespace Probe

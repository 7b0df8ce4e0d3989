// Command line of the probe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stun/stun_wire.h"

namespace Probe {

struct Target {
  std::string host;
  std::uint16_t port = NQelClient::StunWire::kDefaultPort;
};

struct Options {
  std::vector<Target> servers;  // empty: start the bundled server on loopback
  std::string localAddress;     // empty: leave the socket unbound
  std::uint16_t localPort = 0;
  bool json = false;
  bool nat = false;
  bool lifetime = false;        // how long an idle mapping lives
  unsigned lifetimeMaxS = 300;  // the longest idle time tried
  bool hairpin = false;
  bool report = false;          // the RFC 4787 report; with lifetime its full form
  bool version = false;
  bool diagnosis = true;   // --no-diagnosis: none after a failed request
  unsigned timeoutMs = 0;  // 0: the library's own schedule
};

// Each window of the NAT tests waits at most this long unless --timeout says
// otherwise: forty copies of each request, so that on a path that loses a
// third of all datagrams a silence is still told from loss.
constexpr unsigned kNatTestWaitMs = 4000;
// Each binding and exchange of the hairpin and lifetime tests.
constexpr unsigned kExtrasWaitMs = 1000;
// The diagnosis's wait without --timeout (with it, the same as the request's).
constexpr unsigned kDiagnosisWaitMs = 1500;

// False with a message in error; help is set when the usage was asked for.
// Options take their value as "--opt value" or "--opt=value"; "--" ends them.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error, bool& help);
// Whether the command line asks for JSON, read before it is parsed: even a
// usage error is then one JSON object.
bool WantsJson(int argc, char** argv);
// One SERVER[:PORT] word; "[V6]:PORT" and bare IPv6 addresses are refused
// with a message that says why.
bool ParseTarget(const std::string& text, Target& target, std::string& error);
const char* UsageText();

}  // namespace Probe

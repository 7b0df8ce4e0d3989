#include "tools/probe/probe_options.h"

#include "tools/stun-codec/stun_kit.h"

namespace Probe {
namespace {

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value) {
  return StunKit::ParseDecimal(text.c_str(), max, value);
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
  unsigned long v = 0;
  if (!ParseNumber(text, 65535, v) || v == 0) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const char* UsageText() {
  return
      "usage: qelc-probe [options] [SERVER[:PORT] ...]\n"
      "\n"
      "Opens a UDP socket, sends one classic STUN binding request from it through\n"
      "the QELClient library and prints the public address and port that the\n"
      "server saw: the mapping a NAT between here and the server made for the socket.\n"
      "\n"
      "  SERVER[:PORT]     STUN server: host name or dotted IPv4 address, port 3478\n"
      "                    by default (\"SERVER PORT\" works too). Several servers are\n"
      "                    tried in order until one answers. IPv4 only. Without a\n"
      "                    server the probe starts the bundled qelc-stun-server on\n"
      "                    127.0.0.1 for the run (no network needed).\n"
      "  --nat             discover the NAT's behaviour: the classic tests (binding,\n"
      "                    change address and port, binding to the changed address,\n"
      "                    change port) give the NAT type, its mapping and its\n"
      "                    filtering. Needs a server with an alternate address.\n"
      "  --lifetime        measure how long an idle mapping lives: sockets bind,\n"
      "                    stay silent, and another socket asks the server to\n"
      "                    answer to their mappings (RESPONSE-PORT, or the classic\n"
      "                    RESPONSE-ADDRESS naming the mapping). Takes up to 1.5\n"
      "                    times the lifetime, at most --lifetime-max plus a few\n"
      "                    seconds (--timeout is each binding's wait, not the run's)\n"
      "  --lifetime-max S  the longest idle time tried, 1 to 3600 s (default 300)\n"
      "  --hairpin         whether a datagram to the NAT's public mapping of another\n"
      "                    local socket comes back inside (hairpinning)\n"
      "  --timeout MS      end each request after MS milliseconds, 1 to 600000\n"
      "                    (default: the library's 9.5 s; with --nat, 1000 per test)\n"
      "  --local A[:P]     bind the socket to this local address and port first\n"
      "  --json            one JSON object on standard output, for every outcome\n"
      "  --version         the probe's version and the library's interface version\n"
      "  --help            this text\n"
      "\n"
      "When no usable answer comes, the probe asks the server again with a classic\n"
      "and a newer-format (RFC 5389) request of its own and says what came back:\n"
      "nothing, an answer the classic rules refuse and why, or answers only to the\n"
      "newer format; and what to try next.\n"
      "\n"
      "Exit status: 0 when the mapping was obtained (with --nat: when the tests\n"
      "gave a verdict), 1 when the request failed (with --nat: no answer to the\n"
      "first test), 2 for a bad command line or a local problem (socket, bind,\n"
      "bundled server).\n";
}

bool ParseTarget(const std::string& text, Target& target, std::string& error) {
  target = Target{};
  if (text.empty()) {
    error = "empty server name";
    return false;
  }
  if (text[0] == '[' || text.find(':') != text.rfind(':')) {
    error = "IPv6 servers are not supported (IPv4 only): " + text;
    return false;
  }
  const auto colon = text.find(':');
  target.host = text.substr(0, colon);
  if (target.host.empty()) {
    error = "empty server name in " + text;
    return false;
  }
  if (colon != std::string::npos && !ParsePort(text.substr(colon + 1), target.port)) {
    error = "bad port in " + text;
    return false;
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error, bool& help) {
  help = false;
  bool lastHadPort = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--nat") {
      options.nat = true;
    } else if (arg == "--lifetime") {
      options.lifetime = true;
    } else if (arg == "--hairpin") {
      options.hairpin = true;
    } else if (arg == "--lifetime-max") {
      unsigned long s = 0;
      if (i + 1 >= argc) { error = "missing value after --lifetime-max"; return false; }
      if (!ParseNumber(argv[++i], 3600, s) || s == 0) {
        error = "bad --lifetime-max: " + std::string(argv[i]) + " (1 to 3600 s)";
        return false;
      }
      options.lifetimeMaxS = static_cast<unsigned>(s);
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--timeout") {
      unsigned long ms = 0;
      if (i + 1 >= argc) { error = "missing value after --timeout"; return false; }
      if (!ParseNumber(argv[++i], 600000, ms) || ms == 0) {
        error = "bad timeout: " + std::string(argv[i]) + " (1 to 600000 ms)";
        return false;
      }
      options.timeoutMs = static_cast<unsigned>(ms);
    } else if (arg == "--local") {
      if (i + 1 >= argc) { error = "missing value after --local"; return false; }
      const std::string value = argv[++i];
      const auto colon = value.rfind(':');
      options.localAddress = value.substr(0, colon);
      unsigned long port = 0;
      if (colon != std::string::npos && !ParseNumber(value.substr(colon + 1), 65535, port)) {
        error = "bad local port in " + value;
        return false;
      }
      options.localPort = static_cast<std::uint16_t>(port);
      if (options.localAddress.empty()) options.localAddress = "0.0.0.0";
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option: " + arg;
      return false;
    } else if (help) {
      continue;  // the usage is all that will be printed
    } else if (AllDigits(arg) && !options.servers.empty() && !lastHadPort) {
      // The older "SERVER PORT" form.
      if (!ParsePort(arg, options.servers.back().port)) { error = "bad port: " + arg; return false; }
      lastHadPort = true;
    } else if (AllDigits(arg)) {
      // Taken as a server, a bare number would resolve as an IPv4 address
      // (3478 is 0.0.13.150): a port typed without its server, or twice.
      error = options.servers.empty() ? "port " + arg + " without a server"
                                      : "unexpected port " + arg + ": " + options.servers.back().host + " has one";
      return false;
    } else {
      Target target;
      if (!ParseTarget(arg, target, error)) return false;
      options.servers.push_back(target);
      lastHadPort = arg.find(':') != std::string::npos;
    }
  }
  return true;
}

}  // namespace Probe

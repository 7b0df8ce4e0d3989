#include "tools/probe/probe_options.h"

#include <cerrno>
#include <cstdlib>

namespace Probe {
namespace {

bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

const char* UsageText() {
  return
      "usage: qelc-probe [--local ADDRESS[:PORT]] [--json] [SERVER [PORT]]\n"
      "\n"
      "Opens a UDP socket, sends one classic STUN binding request from it through\n"
      "the QELClient library and prints the public address and port that the\n"
      "server saw: the mapping a NAT between here and the server made for the socket.\n"
      "\n"
      "  SERVER            STUN server: host name or dotted IPv4 address. Without it\n"
      "                    the probe starts the bundled qelc-stun-server on\n"
      "                    127.0.0.1 for the run (no network needed).\n"
      "  PORT              server port (default 3478)\n"
      "  --local A[:P]     bind the socket to this local address and port first\n"
      "  --json            one JSON object on standard output, for scripts\n"
      "  --help            this text\n"
      "\n"
      "On failure it prints the library's error code, its name and, after an\n"
      "error answer, the server's reason phrase. Exit status: 0 when the mapping\n"
      "was obtained, 1 when the request failed, 2 for a bad command line or a\n"
      "local problem (socket, bundled server).\n";
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error, bool& help) {
  help = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--local") {
      if (i + 1 >= argc) { error = "missing value after --local"; return false; }
      const std::string value = argv[++i];
      const auto colon = value.rfind(':');
      options.localAddress = value.substr(0, colon);
      if (colon != std::string::npos && !ParsePort(value.substr(colon + 1), options.localPort)) {
        error = "bad local port in " + value;
        return false;
      }
      if (options.localAddress.empty()) options.localAddress = "0.0.0.0";
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option: " + arg;
      return false;
    } else if (positional == 0) {
      options.server = arg;
      ++positional;
    } else if (positional == 1) {
      if (!ParsePort(arg, options.port)) { error = "bad port: " + arg; return false; }
      ++positional;
    } else {
      error = "too many arguments: " + arg;
      return false;
    }
  }
  return true;
}

}  // namespace Probe

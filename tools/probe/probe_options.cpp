#include "tools/probe/probe_options.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "stun/stun_schedule.h"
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

// The library's whole schedule in seconds with one decimal, e.g. "9.5".
std::string ScheduleSeconds() {
  std::uint32_t ms = 0;
  for (const std::uint32_t wait : NQelClient::StunSchedule::kAttemptWaits) ms += wait;
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

}  // namespace

const char* UsageText() {
  static const std::string text =
      "usage: qelc-probe [options] [--] [SERVER[:PORT] ...]\n"
      "\n"
      "Opens a UDP socket, sends one classic STUN binding request from it through\n"
      "the QELClient library and prints the public address and port that the\n"
      "server saw: the mapping a NAT between here and the server made for the socket.\n"
      "\n"
      "  SERVER[:PORT]     STUN server: host name or dotted IPv4 address, port 3478\n"
      "                    by default (\"SERVER PORT\" works too; PORT is a number).\n"
      "                    Several servers are tried in order until one answers.\n"
      "                    IPv4 only. Without a server the probe starts the bundled\n"
      "                    qelc-stun-server on 127.0.0.1 for the run (no network).\n"
      "  --nat             discover the NAT's behaviour: its type, mapping and\n"
      "                    filtering, by the classic tests (RFC 3489) or, for a\n"
      "                    server that answers only the newer format, by RFC 5780's.\n"
      "                    Needs a server with an alternate address and port.\n"
      "  --lifetime        measure how long an idle mapping lives: sockets bind,\n"
      "                    stay silent, and another socket asks the server to\n"
      "                    answer to their mappings (RESPONSE-PORT, or the classic\n"
      "                    RESPONSE-ADDRESS naming the mapping). Alone or with --nat.\n"
      "  --lifetime-max S  the longest idle time tried, 1 to 3600 s (default 300)\n"
      "  --hairpin         whether a datagram to the NAT's public mapping of another\n"
      "                    local socket comes back inside (hairpinning)\n"
      "  --report          grade the NAT against RFC 4787's requirements for UDP:\n"
      "                    one row per requirement a client can test, each with\n"
      "                    what was measured and meets, does not meet or could\n"
      "                    not be measured (and why). Needs a server with an\n"
      "                    alternate address and port; the fragment row needs one\n"
      "                    that honours PADDING (RFC 5780), as qelc-stun-server\n"
      "                    does. With --lifetime the full form, which adds the\n"
      "                    mapping timer and the refresh direction; --local A:P\n"
      "                    binds the port test's eight sockets to ports P to P+7.\n"
  "  --timeout MS      end each request, the diagnosis and each NAT test after\n"
      "                    MS milliseconds, 1 to 600000\n"
      "  --no-diagnosis    no diagnosis after a failed request\n"
      "  --local A[:P]     bind the socket to this local address and port first\n"
      "  --json            one JSON object on standard output, for every outcome\n"
      "  -V, --version     the probe's version, the library's and its interface version\n"
      "  -h, --help        this text\n"
      "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n"
      "\n"
      "When no usable answer comes, the probe asks each server again with three\n"
      "requests of its own (classic, classic with CHANGE-REQUEST, newer format)\n"
      "and says what came back: nothing, an answer the classic rules refuse and\n"
      "why, or answers only to some forms; and what to try next.\n"
      "\n"
      "Longest run (name resolution and the bundled server's start aside):\n"
      "  a request       N x " + ScheduleSeconds() + " s for N servers, then 1.5 s of diagnosis;\n"
      "                  with --timeout MS, N x MS + MS; with --no-diagnosis, N x MS\n"
      "  --nat           7 waits: the library's request, then groups of tests in\n"
      "                  which every request goes out each 100 ms until answered;\n"
      "                  4 s each, the later ones plus the round trip the first\n"
      "                  answers showed (a slow path gets as many chances), or MS\n"
      "                  each with --timeout: about 8 s with no answer at all, 7 x MS\n"
      "                  at most. A filtering test's silence counts only after 8\n"
      "                  sends and 10 answers to a control beside it; on a clean\n"
      "                  path the tests take about 2 s\n"
      "  --hairpin       3 waits of 1 s, or of MS (with --nat, after its own)\n"
      "  --report        quick form: the NAT discovery twice, at most 14 of\n"
      "                  --nat's windows (4 s, or MS), and beside it the other\n"
      "                  tests, at most 14 waits of 1 s or MS, one window and\n"
      "                  0.3 s: 8 s (8 x MS) with no answer at all; within 5 s\n"
      "                  on a path without loss (4 s more a run where the\n"
      "                  library refuses the server's answers); full form\n"
      "                  (with --lifetime): then the lifetime search below, and\n"
      "                  a refresh test of 1.5 x the lifetime found\n"
      "  --lifetime      4 waits of 1 s or MS, then the search: until the first\n"
      "                  idle time above the lifetime, at most 1.5 x the lifetime,\n"
      "                  and --lifetime-max plus 3 s when every mapping outlives it\n"
      "\n"
      "Exit status: 0 when the mapping was obtained (with --nat: when some form of\n"
      "binding request was answered with a mapping, even if the library refuses\n"
      "the server), 1 when the request failed (with --nat: no form was answered\n"
      "with a mapping), 2 for a bad command line or a local problem (socket, bind,\n"
      "bundled server). --report: 0 when some binding request was answered with a\n"
      "mapping, whatever the verdicts, 1 when none was.\n";
  return text.c_str();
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

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

namespace {

bool SetTimeout(const std::string& value, Options& options, std::string& error) {
  unsigned long ms = 0;
  if (!ParseNumber(value, 600000, ms) || ms == 0) {
    error = "bad timeout: " + value + " (1 to 600000 ms)";
    return false;
  }
  options.timeoutMs = static_cast<unsigned>(ms);
  return true;
}

bool SetLifetimeMax(const std::string& value, Options& options, std::string& error) {
  unsigned long s = 0;
  if (!ParseNumber(value, 3600, s) || s == 0) {
    error = "bad --lifetime-max: " + value + " (1 to 3600 s)";
    return false;
  }
  options.lifetimeMaxS = static_cast<unsigned>(s);
  return true;
}

bool SetLocal(const std::string& value, Options& options, std::string& error) {
  const auto colon = value.rfind(':');
  options.localAddress = value.substr(0, colon);
  unsigned long port = 0;
  if (colon != std::string::npos && !ParseNumber(value.substr(colon + 1), 65535, port)) {
    error = "bad local port in " + value;
    return false;
  }
  options.localPort = static_cast<std::uint16_t>(port);
  if (options.localAddress.empty()) options.localAddress = "0.0.0.0";
  return true;
}

struct OptionRow {
  const char* name;
  const char* shortName;  // nullptr: none
  bool (*withValue)(const std::string&, Options&, std::string&);  // nullptr: a flag
  void (*flag)(Options&, bool& help);
};

const OptionRow kOptions[] = {
    {"--help", "-h", nullptr, [](Options&, bool& help) { help = true; }},
    {"--json", nullptr, nullptr, [](Options& o, bool&) { o.json = true; }},
    {"--nat", nullptr, nullptr, [](Options& o, bool&) { o.nat = true; }},
    {"--version", "-V", nullptr, [](Options& o, bool&) { o.version = true; }},
    {"--no-diagnosis", nullptr, nullptr, [](Options& o, bool&) { o.diagnosis = false; }},
    {"--lifetime", nullptr, nullptr, [](Options& o, bool&) { o.lifetime = true; }},
    {"--hairpin", nullptr, nullptr, [](Options& o, bool&) { o.hairpin = true; }},
    {"--report", nullptr, nullptr, [](Options& o, bool&) { o.report = true; }},
    {"--lifetime-max", nullptr, SetLifetimeMax, nullptr},
    {"--timeout", nullptr, SetTimeout, nullptr},
    {"--local", nullptr, SetLocal, nullptr},
};

// A word that starts with a digit and has no dot or colon is a port or a
// mistyped one, never a name to look up.
bool LooksLikePort(const std::string& word) {
  return !word.empty() && word[0] >= '0' && word[0] <= '9' && word.find_first_of(".:") == std::string::npos;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options, std::string& error, bool& help) {
  help = false;
  bool lastHadPort = true;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      const auto eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
      const std::string name = arg.substr(0, eq);
      const OptionRow* row = nullptr;
      for (const auto& r : kOptions)
        if (name == r.name || (r.shortName != nullptr && name == r.shortName)) row = &r;
      if (row == nullptr) {
        error = "unknown option: " + name;
        return false;
      }
      if (row->withValue == nullptr) {
        if (eq != std::string::npos) {
          error = name + " takes no value";
          return false;
        }
        row->flag(options, help);
        continue;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        error = "missing value after " + name;
        return false;
      }
      if (!row->withValue(value, options, error)) return false;
      continue;
    }
    if (help) continue;  // the usage is all that will be printed
    if (LooksLikePort(arg) && !AllDigits(arg)) {
      error = "bad port: " + arg + " (a port is a number from 1 to 65535)";
      return false;
    }
    if (AllDigits(arg) && !options.servers.empty() && !lastHadPort) {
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

#include "tools/stun-server/server_options.h"

#include <cstring>

#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"

namespace StunServer {
namespace {

using StunKit::ParseDecimal;

struct KindName {
  const char* name;
  AnswerKind kind;
};
constexpr KindName kKinds[] = {
    {"ok", AnswerKind::Ok},           {"silent", AnswerKind::Silent},
    {"error", AnswerKind::Error},     {"foreign", AnswerKind::Foreign},
    {"short", AnswerKind::Short},     {"junk", AnswerKind::Junk},
    {"oversized", AnswerKind::Oversized}, {"no-mapped", AnswerKind::NoMapped},
    {"second", AnswerKind::Second},   {"empty", AnswerKind::Empty},
};

bool ParseAnswer(const std::string& word, Answer& answer) {
  std::string name = word;
  std::string argument;
  const auto eq = word.find('=');
  if (eq != std::string::npos) {
    name = word.substr(0, eq);
    argument = word.substr(eq + 1);
  }
  for (const auto& k : kKinds) {
    if (name != k.name) continue;
    answer.kind = k.kind;
    if (argument.empty()) return eq == std::string::npos;
    unsigned long code = 0;
    if (k.kind != AnswerKind::Error || !ParseDecimal(argument.c_str(), 699, code) || code < 100) return false;
    answer.errorCode = static_cast<int>(code);
    return true;
  }
  return false;
}

bool ParseScript(const std::string& text, std::vector<Step>& script) {
  script.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string stepText = text.substr(start, comma - start);
    Step step;
    std::size_t s = 0;
    while (s <= stepText.size()) {
      auto plus = stepText.find('+', s);
      if (plus == std::string::npos) plus = stepText.size();
      Answer answer;
      if (!ParseAnswer(stepText.substr(s, plus - s), answer)) return false;
      step.push_back(answer);
      s = plus + 1;
    }
    script.push_back(step);
    start = comma + 1;
  }
  return !script.empty();
}

bool ParseEndpoint(const std::string& text, std::string& address, std::uint16_t& port, bool* portGiven = nullptr) {
  const auto colon = text.rfind(':');
  std::string host = text;
  if (colon != std::string::npos) {
    unsigned long value = 0;
    if (!ParseDecimal(text.c_str() + colon + 1, 65535, value)) return false;
    port = static_cast<std::uint16_t>(value);
    if (portGiven != nullptr) *portGiven = true;
    host = text.substr(0, colon);
  }
  if (host.empty()) return false;
  address = host;
  return true;
}

struct StyleRow {
  const char* name;
  Style style;
};
constexpr StyleRow kStyles[] = {
    {"classic", Style::Classic},
    {"xor-extra", Style::XorExtra},
    {"padded-software", Style::PaddedSoftware},
    {"cookie-only", Style::CookieOnly},
    {"change-request-only", Style::ChangeRequestOnly},
    {"rfc5780", Style::Rfc5780},
    {"ignores-change-request", Style::IgnoresChangeRequest},
    {"bare-only", Style::BareOnly},
};

}  // namespace

const char* StyleName(Style style) {
  for (const auto& s : kStyles)
    if (s.style == style) return s.name;
  return "?";
}

const char* UsageText() {
  return
      "usage: qelc-stun-server [ADDRESS[:PORT]] [--alternate ADDRESS2[:PORT2]] [options]\n"
      "\n"
      "Answers classic (RFC 3489) STUN Binding Requests over UDP/IPv4 with\n"
      "MAPPED-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS, and requests with the\n"
      "magic cookie (RFC 5389) with XOR-MAPPED-ADDRESS, MAPPED-ADDRESS,\n"
      "RESPONSE-ORIGIN and OTHER-ADDRESS. Listens on 127.0.0.1:3478 by default;\n"
      "port 0 picks a free port. Writes one log line per datagram: monotonic\n"
      "milliseconds, sender, action.\n"
      "\n"
      "Sockets: ADDRESS:PORT and ADDRESS:PORT2; with --alternate also\n"
      "ADDRESS2:PORT and ADDRESS2:PORT2. A request is answered from the socket\n"
      "it arrived on, or from the one its CHANGE-REQUEST asks for (other address\n"
      "and/or other port). SOURCE-ADDRESS (RESPONSE-ORIGIN) names the socket that\n"
      "sent the answer; CHANGED-ADDRESS (OTHER-ADDRESS) the socket with the other\n"
      "address and the other port, or without --alternate ADDRESS:PORT2. Without\n"
      "--alternate a request to change the address gets error 420. Bound to\n"
      "0.0.0.0 the server names the address each request arrived on, never\n"
      "0.0.0.0, and answers from it. Answers go only to the request's source:\n"
      "RESPONSE-ADDRESS is ignored. A request with a comprehension-required\n"
      "attribute the server does not know gets error 420 with UNKNOWN-ATTRIBUTES.\n"
      "PADDING (RFC 5780) is honoured: a request that carries it is answered\n"
      "with a PADDING as long as the request's (within the 4096-byte answer), so\n"
      "that an answer is fragmented where its request was; sizing the answer's\n"
      "PADDING after the request's is this server's choice.\n"
      "\n"
      "options:\n"
      "  --port N          port to bind (also ADDRESS:PORT)\n"
      "  --alternate A2[:P2]  the alternate address and port: four sockets. P2\n"
      "                    defaults to PORT+1 (a free port when PORT is 0).\n"
      "                    Without it PORT2 is a free port on ADDRESS.\n"
      "  --style STYLE     how the server answers, after kinds found in the wild:\n"
      "                    classic (default); xor-extra (plus 0x0020\n"
      "                    XOR-MAPPED-ADDRESS); padded-software (plus a SOFTWARE\n"
      "                    attribute padded as the newer format pads); cookie-only\n"
      "                    (requests without the magic cookie go unanswered);\n"
      "                    change-request-only (requests without CHANGE-REQUEST\n"
      "                    go unanswered); rfc5780 (newer format only, as an\n"
      "                    RFC 5780 server: XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN,\n"
      "                    OTHER-ADDRESS, a padded SOFTWARE; no MAPPED-ADDRESS);\n"
      "                    ignores-change-request (classic requests are answered\n"
      "                    from the socket asked, whatever their CHANGE-REQUEST);\n"
      "                    bare-only (requests with CHANGE-REQUEST go unanswered)\n"
      "  --script STEPS    how to answer: comma-separated steps, step i answers\n"
      "                    request i and the last step repeats; a step is one or\n"
      "                    more answers joined by '+', sent in order. Answers:\n"
      "                    ok silent error[=CODE] foreign short junk oversized\n"
      "                    no-mapped second empty   (default: ok)\n"
      "  --drop N          ignore the first N requests, then follow the script\n"
      "  --delay MS        send every answer MS milliseconds after its request\n"
      "  --error CODE      code of 'error' answers (100-699, default 400)\n"
      "  --phrase TEXT     reason phrase of error answers (none by default);\n"
      "                    padded with spaces so that it encodes\n"
      "  --port-file FILE  write the bound port there once listening\n"
      "  --log FILE        write the log there instead of standard output\n"
      "  --quit-token T    stop when a datagram with exactly the bytes T arrives\n"
      "  --lifetime MS     stop after MS milliseconds\n"
      "  --quiet           no log line per request or ignored datagram\n"
      "  --workers N       threads that answer, each with sockets of its own on the\n"
      "                    same addresses (default: one per CPU it may run on;\n"
      "                    on Windows one thread per socket)\n"
      "  --batch N         datagrams read or sent per system call, 1-256 (default 32)\n"
      "  --rate-limit N    answer at most N requests a second from one source\n"
      "                    address (per worker), in bursts of up to 2N; 0: no\n"
      "                    limit (default 1000)\n"
      "  --stats-interval S  write the counters every S seconds (also on SIGUSR1\n"
      "                    and at exit)\n"
      "  -V, --version     the server's version\n"
      "  --help            this text\n"
      "Options take their value as --opt VALUE or --opt=VALUE.\n"
      "\n"
#if defined(_WIN32)
      "Stops cleanly on Ctrl+C and Ctrl+Break.\n";
#else
      "Stops cleanly on SIGINT and SIGTERM; SIGUSR1 writes the counters.\n";
#endif
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error, bool& help) {
  help = false;
  unsigned long drop = 0;
  bool haveEndpoint = false;
  options.script = {Step{Answer{}}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // "--opt=value": the value is the rest of the word, and the next word is
    // not consumed (each "++i" below is undone).
    std::string inlineValue;
    bool hasInline = false;
    const auto eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    if (eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      value = inlineValue.c_str();
      hasInline = true;
      --i;
    }
    auto needValue = [&]() {
      if (value == nullptr) error = "missing value after " + arg;
      return value != nullptr;
    };
    auto noValue = [&]() {
      if (hasInline) error = arg + " takes no value";
      return !hasInline;
    };
    unsigned long n = 0;
    if (arg == "--help" || arg == "-h") {
      if (!noValue()) return false;
      help = true;
      return true;
    } else if (arg == "--version" || arg == "-V") {
      if (!noValue()) return false;
      options.version = true;
      return true;
    } else if (arg == "--port") {
      if (!needValue()) return false;
      if (!ParseDecimal(value, 65535, n)) { error = "bad port: " + std::string(value); return false; }
      options.port = static_cast<std::uint16_t>(n);
      ++i;
    } else if (arg == "--alternate") {
      if (!needValue()) return false;
      if (!ParseEndpoint(value, options.alternateAddress, options.alternatePort, &options.alternatePortGiven)) {
        error = "bad alternate address: " + std::string(value);
        return false;
      }
      ++i;
    } else if (arg == "--style") {
      if (!needValue()) return false;
      bool known = false;
      for (const auto& s : kStyles)
        if (s.name == std::string(value)) { options.style = s.style; known = true; }
      if (!known) { error = "unknown style: " + std::string(value); return false; }
      ++i;
    } else if (arg == "--script") {
      if (!needValue()) return false;
      if (!ParseScript(value, options.script)) { error = "bad script: " + std::string(value); return false; }
      ++i;
    } else if (arg == "--drop") {
      if (!needValue()) return false;
      if (!ParseDecimal(value, 1000000, drop)) { error = "bad count: " + std::string(value); return false; }
      ++i;
    } else if (arg == "--delay") {
      if (!needValue()) return false;
      if (!ParseDecimal(value, 600000, n)) { error = "bad delay: " + std::string(value); return false; }
      options.delayMs = static_cast<unsigned>(n);
      ++i;
    } else if (arg == "--error") {
      if (!needValue()) return false;
      if (!ParseDecimal(value, 699, n) || n < 100) { error = "bad error code: " + std::string(value); return false; }
      options.errorCode = static_cast<int>(n);
      ++i;
    } else if (arg == "--phrase") {
      if (!needValue()) return false;
      options.hasPhrase = true;
      options.phrase = value;
      ++i;
    } else if (arg == "--port-file" || arg == "--log" || arg == "--quit-token") {
      if (!needValue()) return false;
      (arg == "--port-file" ? options.portFile : arg == "--log" ? options.logFile : options.quitToken) = value;
      ++i;
    } else if (arg == "--quiet") {
      if (!noValue()) return false;
      options.quiet = true;
    } else if (arg == "--workers" || arg == "--batch" || arg == "--rate-limit" || arg == "--stats-interval") {
      if (!needValue()) return false;
      const unsigned long most = arg == "--workers" ? 1024 : arg == "--batch" ? 256 : arg == "--rate-limit" ? 10000000 : 86400;
      const unsigned long least = arg == "--workers" || arg == "--batch" ? 1 : 0;
      if (!ParseDecimal(value, most, n) || n < least) { error = "bad " + arg.substr(2) + ": " + std::string(value); return false; }
      (arg == "--workers" ? options.workers : arg == "--batch" ? options.batch : arg == "--rate-limit" ? options.rateLimit
                                                                                                      : options.statsIntervalS) =
          static_cast<unsigned>(n);
      ++i;
    } else if (arg == "--lifetime") {
      if (!needValue()) return false;
      if (!ParseDecimal(value, 86400000, n)) { error = "bad lifetime: " + std::string(value); return false; }
      options.lifetimeMs = static_cast<unsigned>(n);
      ++i;
    } else if (!arg.empty() && arg[0] != '-' && !haveEndpoint) {
      if (!ParseEndpoint(arg, options.address, options.port)) { error = "bad address: " + arg; return false; }
      haveEndpoint = true;
    } else {
      error = "unknown argument: " + arg;
      return false;
    }
  }
  if (drop > 0) options.script.insert(options.script.begin(), drop, Step{Answer{AnswerKind::Silent, 0}});
  // Addresses are part of the command line: a bad one is a usage error
  // (status 2), not a failure to open a socket.
  std::uint32_t primary = 0, alternate = 0;
  if (!StunKit::ParseAddress(options.address, primary)) {
    error = "not an IPv4 address: " + options.address;
    if (options.address.find_first_not_of("0123456789") == std::string::npos)
      error += " (a port alone is --port N or 127.0.0.1:N)";
    return false;
  }
  if (options.alternateAddress.empty()) return true;
  if (!StunKit::ParseAddress(options.alternateAddress, alternate)) {
    error = "not an IPv4 address: " + options.alternateAddress;
    return false;
  }
  if (primary == 0 || alternate == 0 || primary == alternate) {
    error = "--alternate needs two different addresses, neither of them 0.0.0.0";
    return false;
  }
  if (options.alternatePortGiven && options.port != 0 && options.alternatePort == options.port) {
    error = "the alternate port must differ from the primary port";
    return false;
  }
  return true;
}

}  // namespace StunServer

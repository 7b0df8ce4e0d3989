// Command line of the test STUN server: where to listen and how to misbehave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stun/stun_wire.h"

namespace StunServer {

// One datagram the server sends in answer to a request (or the lack of one).
enum class AnswerKind {
  Ok,         // Binding Response with the three address attributes
  Silent,     // nothing
  Error,      // Binding Error Response
  Foreign,    // Binding Response with another transaction ID
  Short,      // the first 19 bytes of a Binding Response
  Junk,       // bytes that carry the request's ID but do not decode
  Oversized,  // a datagram larger than any receive buffer of the client
  NoMapped,   // Binding Response without MAPPED-ADDRESS
  Second,     // Binding Response sent from the second socket
  Empty,      // a datagram of 0 bytes
};

struct Answer {
  AnswerKind kind = AnswerKind::Ok;
  int errorCode = 0;  // for Error; 0 takes the --error value
};

// The answers to one request, sent in order.
using Step = std::vector<Answer>;

// How successful answers to classic requests look; each is a kind of server
// found in the wild. Requests with the magic cookie always get the newer
// format's answer.
enum class Style {
  Classic,         // MAPPED-, SOURCE- and CHANGED-ADDRESS
  XorExtra,        // the classic three plus 0x0020 XOR-MAPPED-ADDRESS
  PaddedSoftware,  // the classic three plus a SOFTWARE of the newer format, padded
  CookieOnly,      // requests without the magic cookie go unanswered
  // Classic servers that answer only a request carrying CHANGE-REQUEST
  // (flags 0 included); every request without one goes unanswered.
  ChangeRequestOnly,
  // A newer-format-only behaviour-discovery server: classic requests go
  // unanswered; answers carry XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN,
  // OTHER-ADDRESS (with an alternate address) and a padded SOFTWARE, but no
  // MAPPED-ADDRESS.
  Rfc5780,
  // CHANGE-REQUEST in classic requests is ignored (answered from the socket
  // asked, as many servers with one address do); newer-format requests
  // still honour it.
  IgnoresChangeRequest,
  // Every request that carries CHANGE-REQUEST (flags 0 included) goes
  // unanswered; bare ones are answered.
  BareOnly,
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = NQelClient::StunWire::kDefaultPort;
  // The second address and port: with an alternate address there are four
  // sockets (each address with each port); without one, the second port on
  // the primary address only.
  std::string alternateAddress;  // empty: none
  std::uint16_t alternatePort = 0;
  bool alternatePortGiven = false;
  Style style = Style::Classic;
  std::vector<Step> script;  // step i answers request i; the last one repeats
  unsigned delayMs = 0;
  int errorCode = 400;
  bool hasPhrase = false;
  std::string phrase;
  std::string portFile;   // written once the sockets are bound
  std::string logFile;    // request log; standard output when empty
  std::string quitToken;  // a datagram with exactly these bytes stops the server
  unsigned lifetimeMs = 0;  // 0: run until a signal
  bool quiet = false;       // no log line per request or ignored datagram, for throughput runs
  unsigned workers = 0;     // 0: one per CPU the process may run on
  unsigned batch = 32;      // datagrams per system call (Linux); measured in bench/server
  // Requests a second answered per source address, in bursts of twice as
  // many; 0: no limit. Enough for NAT discovery from a large NAT.
  unsigned rateLimit = 1000;
  unsigned statsIntervalS = 0;  // 0: counters only on SIGUSR1 and at exit
  bool version = false;
};

// Fills options from argv. False with a message in error, or with help set
// when the user asked for the usage text. Options take their value as
// "--opt value" or "--opt=value".
bool ParseOptions(int argc, char** argv, Options& options, std::string& error, bool& help);
const char* UsageText();
const char* StyleName(Style style);

}  // namespace StunServer

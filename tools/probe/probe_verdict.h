// The probe's judgements, free of sockets so that tests can feed them: why
// an answer is unusable, and what the NAT tests' observations mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/stun-codec/stun_kit.h"

namespace Probe {

// How one answer reads. problem is a short word for scripts, detail a
// sentence for people.
struct Judgement {
  bool usable = false;
  std::string problem;  // "", "unknown-attribute", "padded-attribute", "error-answer", "no-mapped-address", "malformed"
  std::string detail;
  bool hasAttribute = false;
  std::uint16_t attribute = 0;
  int errorCode = 0;
  bool hasMapped = false;
  StunKit::Endpoint mapped;
};

// By the classic rules, with the library's own decoder.
Judgement JudgeClassic(const std::uint8_t* bytes, std::size_t length);
// By the newer format's rules (padded attributes, XOR-MAPPED-ADDRESS).
Judgement JudgeNewer(const std::uint8_t* bytes, std::size_t length);

// What came back to the probe's own two requests after a failure.
struct Exchange {
  bool answered = false;
  StunKit::Endpoint from;
  std::size_t size = 0;
  Judgement judgement;
};

struct Diagnosis {
  Exchange classic, newer;
  std::string verdict;  // "no-answer", "cookie-only", "classic-answer-refused", "error-answer", "answers-now"
  std::string summary;
  std::string advice;
};

// Fills verdict, summary and advice from the two exchanges.
void Conclude(Diagnosis& diagnosis);

// What the NAT tests saw. Endpoints are what the answers carried; a test
// that was not run is not answered.
struct NatObservations {
  bool test1 = false;                  // binding to the server
  StunKit::Endpoint local, mapped1;    // this socket; its mapping in test I
  bool hasChanged = false;
  StunKit::Endpoint server, changed;   // the server; its CHANGED-ADDRESS
  bool test2 = false;                  // change address and port
  bool test2Misrouted = false;         // answered, but not from the changed address and port
  bool test1Changed = false;           // binding to the changed address
  StunKit::Endpoint mapped2;
  bool test1FirstPortRun = false;      // binding to the changed address, first port
  bool test1FirstPort = false;
  StunKit::Endpoint mapped3;
  bool test3 = false;                  // change port
  bool test3Misrouted = false;
};

struct NatVerdict {
  std::string type;       // "open internet", "full cone", ..., "UDP blocked", or "unknown"
  std::string mapping;    // "endpoint-independent", "address-dependent", "address-and-port-dependent", "unknown"
  std::string filtering;  // the same words, or "unknown"
  std::string note;       // why something is unknown, when it is
};

NatVerdict Decide(const NatObservations& seen);
// The server named a CHANGED-ADDRESS that differs in address and port.
bool HasAlternate(const NatObservations& seen);

}  // namespace Probe

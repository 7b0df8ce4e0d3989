// What the lifetime and hairpin tests share: one binding on a socket of
// their own, in whichever format the server answers, and the requests that
// ask the server to answer elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/stun-codec/stun_kit.h"

namespace Probe {

struct Binding {
  bool answered = false;
  bool cookie = false;  // the newer format was needed
  StunKit::Endpoint mapped;
  unsigned rttMs = 0;
};

// A binding from fd: classic first and, when that goes unanswered, the newer
// format; only the newer one when cookieKnown. Each form waits waitMs.
Binding BindFrom(int fd, const StunKit::Endpoint& server, unsigned waitMs, bool cookieKnown = false);

// The mapping an answer carries, read leniently: the newer format's padding
// and XOR-MAPPED-ADDRESS understood. A classic answer's 0x0020 is passed
// over: without the cookie no two servers mask it alike.
bool ReadMapped(const std::uint8_t* bytes, std::size_t length, StunKit::Endpoint& mapped);

// How the server is asked to send its answer to another mapping of this host.
enum class Redirect {
  ResponsePort,     // RESPONSE-PORT: the asking datagram's address, the given port
  ResponseAddress,  // the classic RESPONSE-ADDRESS, naming the mapping itself
};
const char* RedirectName(Redirect how);

// A Binding Request whose answer the server should send to target.
std::vector<std::uint8_t> RedirectedRequest(bool cookie, const std::uint8_t* id16, Redirect how,
                                            const StunKit::Endpoint& target);

// The answer to request: the 16 bytes after the length field match.
bool AnswersTo(const std::uint8_t* bytes, std::size_t length, const std::vector<std::uint8_t>& request);

}  // namespace Probe

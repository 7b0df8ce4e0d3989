// Every datagram the server sends is built here: which socket it leaves
// from, where it goes, and its bytes, for each answer kind and style. A new
// attribute in the answers (or a new style) is one change in this file's
// source and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/stun-codec/stun_kit.h"
#include "tools/stun-server/server_options.h"

namespace StunServer {

using Endpoint = StunKit::Endpoint;

// Largest datagram the server ever sends.
constexpr std::size_t kMaxAnswer = 4096;
// Size of the oversized answer: above the client's buffer.
constexpr std::size_t kOversized = 3000;
static_assert(kOversized > StunKit::kMaxDatagram && kOversized <= kMaxAnswer);

// Socket index: bit 0 the port (PORT, PORT2), bit 1 the address (ADDRESS, ADDRESS2).
constexpr int kOtherPort = 1;
constexpr int kOtherAddress = 2;
constexpr int kSockets = 4;

// The addresses the server listens on, as answers name them. Every worker
// holds a socket on each of them, so an answer leaves from the address and
// port it names whichever worker sends it.
struct Grid {
  Endpoint bound[kSockets];
  bool exists[kSockets] = {};
  bool wildcard = false;  // bound to 0.0.0.0: each request names its own address

  // The endpoint a socket stands for: bound to the wildcard, the address the
  // request arrived on (every socket then shares the one address).
  Endpoint Local(int index, std::uint32_t arrivedOn) const {
    Endpoint e = bound[index];
    if (wildcard) e.address = arrivedOn;
    return e;
  }
};

// A request as it arrived.
struct Arrival {
  const StunKit::Request* request = nullptr;
  Endpoint client;          // its source
  int socket = 0;           // the grid socket it arrived on
  std::uint32_t local = 0;  // the address it arrived on (host order)
};

// One datagram to send.
struct Outgoing {
  int from = 0;             // grid socket to send from
  Endpoint to;
  long length = -1;         // -1: nothing to send
  bool error = false;       // a Binding Error Response
};

// The answer kinds' names, as scripts and the log spell them.
const char* KindName(AnswerKind kind);

class CAnswerBuilder {
 public:
  CAnswerBuilder(const Options& options, const Grid& grid) : m_options(options), m_grid(grid) {}

  // Requests the style leaves unanswered.
  bool Ignores(const StunKit::Request& r) const;
  // Whether a successful answer becomes a 420: an unknown attribute, or a
  // change of address without an alternate address to answer from.
  bool Refused(const StunKit::Request& r) const;

  // Builds the datagram for one answer of a step into out (kMaxAnswer
  // bytes). Successful answers come from templates made once per socket
  // pair, so that the usual answer costs two copies and no allocation.
  Outgoing Build(const Answer& answer, const Arrival& arrival, std::uint8_t* out);

 private:
  // The CHANGE-REQUEST flags the server acts on.
  std::uint32_t ChangeFlags(const StunKit::Request& r) const;
  long BuildSuccess(const Arrival& a, int from, std::uint8_t* out);
  long BuildSuccessFromScratch(const Arrival& a, int from, std::uint8_t* out);
  long BuildUnknown(const StunKit::Request& r, std::uint8_t* out);
  long BuildScripted(const Answer& answer, const Arrival& a, std::uint8_t* out);

  // A successful answer with everything but the transaction ID and the
  // client's address filled in.
  struct Template {
    bool made = false;
    std::uint32_t local = 0;      // the arrival address it was made for
    std::size_t length = 0;
    std::size_t mapped = 0;       // offset of MAPPED-ADDRESS's value, 0 when absent
    std::size_t xorMapped = 0;    // offset of XOR-MAPPED-ADDRESS's value, 0 when absent
    std::uint8_t bytes[256];
  };

  const Options& m_options;
  const Grid& m_grid;
  unsigned m_junkSeed = 0x2545F491u;
  Template m_templates[2][kSockets][kSockets];  // [cookie][arrived on][sent from]
};

// The phrase as sent: spaces appended until its UTF-8 form with a NUL
// terminator fills whole 4-byte words, as the encoder requires.
std::string PaddedPhrase(const std::string& phrase);

}  // namespace StunServer

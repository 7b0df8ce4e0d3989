// What the tools need of STUN beyond the library's classic codec: the newer
// format's header and attributes, attribute walks that explain why a message
// is refused, CHANGE-REQUEST, and a writer that appends attributes to an
// encoded message. The classic parts still come from CStunMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stun/stun_wire.h"

namespace StunKit {

// The classic numbers are the library's own.
using namespace NQelClient::StunWire;

constexpr std::uint32_t kMagicCookie = 0x2112A442;

constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kXorMappedAddressDraft = 0x8020;
constexpr std::uint16_t kPadding = 0x0026;  // RFC 5780
constexpr std::uint16_t kResponsePort = 0x0027;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kResponseOrigin = 0x802B;
constexpr std::uint16_t kOtherAddress = 0x802C;

// CHANGE-REQUEST flags.
constexpr std::uint32_t kChangeIp = 0x04;
constexpr std::uint32_t kChangePort = 0x02;

struct Endpoint {
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;
  bool operator==(const Endpoint& o) const { return address == o.address && port == o.port; }
  bool operator!=(const Endpoint& o) const { return !(*this == o); }
};

std::string AddressText(std::uint32_t address);
// A command-line number: decimal digits only (no sign, no blanks), at most max.
bool ParseDecimal(const char* text, unsigned long max, unsigned long& value);
std::string EndpointText(const Endpoint& endpoint);

// The registered name of an attribute type, or "unknown".
const char* AttributeName(std::uint16_t type);
// "0x0020 XOR-MAPPED-ADDRESS"
std::string AttributeLabel(std::uint16_t type);

std::uint16_t Read16(const std::uint8_t* p);
std::uint32_t Read32(const std::uint8_t* p);

// A datagram that starts like a STUN message with the magic cookie in its
// header (the newer format).
bool HasCookie(const std::uint8_t* bytes, std::size_t length);

struct Attribute {
  std::uint16_t type = 0;
  std::uint16_t length = 0;  // of the value, without padding
  const std::uint8_t* value = nullptr;
};

// Walks the attributes of a whole datagram whose header has been checked by
// the caller. padded: each value is followed by padding to a 4-byte boundary,
// as in the newer format. False, with the reason in why, when the walk runs
// off the declared length or the header lies about it.
bool ReadAttributes(const std::uint8_t* bytes, std::size_t length, bool padded, std::vector<Attribute>& out,
                    std::string* why = nullptr);

// An IPv4 address value; XOR-MAPPED-ADDRESS is unmasked with the cookie.
bool ReadAddress(const Attribute& attribute, Endpoint& out);

// The header and attributes of a request as the server needs them.
struct Request {
  bool cookie = false;
  std::uint8_t header[kHeaderSize] = {};
  bool changeRequest = false;  // a CHANGE-REQUEST came, flags 0 included
  std::uint32_t changeFlags = 0;
  bool responseAddress = false;    // asked for, never followed
  std::uint16_t responsePort = 0;  // 0 when absent
  bool padding = false;            // PADDING (RFC 5780)
  std::uint16_t paddingLength = 0;
  std::vector<std::uint16_t> unknown;  // comprehension-required types not understood
};

// False for anything that is not a well-formed Binding Request.
bool ParseRequest(const std::uint8_t* bytes, std::size_t length, Request& out);

// Builds a datagram attribute by attribute; the header's length follows.
class CMessageWriter {
 public:
  // The 16 bytes after the length field: the classic transaction ID, or the
  // cookie and the newer format's 12-byte ID.
  CMessageWriter(std::uint16_t type, const std::uint8_t* id);
  // Continues an encoded message (one from the classic codec, for example).
  explicit CMessageWriter(const std::vector<std::uint8_t>& encoded);

  // pad: append zeros to the next 4-byte boundary, as the newer format does.
  void Add(std::uint16_t type, const void* value, std::uint16_t length, bool pad);
  void AddAddress(std::uint16_t type, const Endpoint& endpoint);
  // XOR-MAPPED-ADDRESS: masked with the cookie, so it is never the same bytes
  // as the address a rewriting middlebox would look for.
  void AddXorAddress(const Endpoint& endpoint);
  void AddChangeRequest(std::uint32_t flags);
  void AddErrorCode(int code, const std::string& phrase);

  const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }

 private:
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace StunKit

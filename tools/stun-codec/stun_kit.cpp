#include "tools/stun-codec/stun_kit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace StunKit {
namespace {

struct Named {
  std::uint16_t type;
  const char* name;
};

// The classic set, the newer format's and the behaviour-discovery additions.
constexpr Named kNames[] = {
    {kMappedAddress, "MAPPED-ADDRESS"},
    {kResponseAddress, "RESPONSE-ADDRESS"},
    {kChangeRequest, "CHANGE-REQUEST"},
    {kSourceAddress, "SOURCE-ADDRESS"},
    {kChangedAddress, "CHANGED-ADDRESS"},
    {kUsername, "USERNAME"},
    {kPassword, "PASSWORD"},
    {kMessageIntegrity, "MESSAGE-INTEGRITY"},
    {kErrorCode, "ERROR-CODE"},
    {kUnknownAttributes, "UNKNOWN-ATTRIBUTES"},
    {kReflectedFrom, "REFLECTED-FROM"},
    {0x0014, "REALM"},
    {0x0015, "NONCE"},
    {0x001C, "MESSAGE-INTEGRITY-SHA256"},
    {kXorMappedAddress, "XOR-MAPPED-ADDRESS"},
    {0x0024, "PRIORITY"},
    {0x0025, "USE-CANDIDATE"},
    {0x0026, "PADDING"},
    {kResponsePort, "RESPONSE-PORT"},
    {kXorMappedAddressDraft, "XOR-MAPPED-ADDRESS (draft)"},
    {kSoftware, "SOFTWARE"},
    {0x8023, "ALTERNATE-SERVER"},
    {0x8027, "CACHE-TIMEOUT"},
    {0x8028, "FINGERPRINT"},
    {0x8029, "ICE-CONTROLLED"},
    {0x802A, "ICE-CONTROLLING"},
    {kResponseOrigin, "RESPONSE-ORIGIN"},
    {kOtherAddress, "OTHER-ADDRESS"},
};

// What the server acts on or may safely pass over in a request. RESPONSE-ADDRESS
// is read but never followed, so the server cannot be made to send to a third
// party; RESPONSE-PORT only names another port of the request's own address.
bool ServerUnderstands(std::uint16_t type) {
  switch (type) {
    case kXorMappedAddress: case 0x0024: case 0x0025: case kPadding: case kResponsePort:
      return true;
    default:
      // The whole classic set.
      return type >= kMappedAddress && type <= kReflectedFrom;
  }
}

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::string AddressText(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

bool ParseDecimal(const char* text, unsigned long max, unsigned long& value) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

std::string EndpointText(const Endpoint& e) { return AddressText(e.address) + ":" + std::to_string(e.port); }

const char* AttributeName(std::uint16_t type) {
  for (const auto& n : kNames)
    if (n.type == type) return n.name;
  return "unknown";
}

std::string AttributeLabel(std::uint16_t type) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X ", type);
  return buf + std::string(AttributeName(type));
}

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Read32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool HasCookie(const std::uint8_t* bytes, std::size_t length) {
  return length >= kHeaderSize && (bytes[0] & 0xC0) == 0 && Read32(bytes + 4) == kMagicCookie;
}

bool ReadAttributes(const std::uint8_t* bytes, std::size_t length, bool padded, std::vector<Attribute>& out,
                    std::string* why) {
  out.clear();
  auto fail = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (length < kHeaderSize) return fail("shorter than a STUN header");
  const std::size_t declared = Read16(bytes + 2);
  if (declared + kHeaderSize != length)
    return fail("the header declares " + std::to_string(declared) + " attribute bytes, the datagram has " +
                std::to_string(length - kHeaderSize));
  std::size_t at = kHeaderSize;
  while (at < length) {
    if (length - at < 4) return fail(std::to_string(length - at) + " stray bytes after the last attribute");
    Attribute a;
    a.type = Read16(bytes + at);
    a.length = Read16(bytes + at + 2);
    a.value = bytes + at + 4;
    const std::size_t step = 4 + (padded ? (a.length + 3u) / 4u * 4u : a.length);
    if (length - at < step)
      return fail("attribute " + AttributeLabel(a.type) + " of " + std::to_string(a.length) +
                  " bytes runs past the end");
    out.push_back(a);
    at += step;
  }
  return true;
}

bool ReadAddress(const Attribute& attribute, Endpoint& out) {
  if (attribute.length != 8 || attribute.value[1] != kFamilyIPv4) return false;
  out.port = Read16(attribute.value + 2);
  out.address = Read32(attribute.value + 4);
  if (attribute.type == kXorMappedAddress || attribute.type == kXorMappedAddressDraft) {
    out.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    out.address ^= kMagicCookie;
  }
  return true;
}

namespace {

// Reads a request's attributes in one walk, without a list: the server parses
// every datagram of a flood this way. False when the walk runs off the end.
bool ReadRequestAttributes(const std::uint8_t* bytes, std::size_t length, bool padded, Request& out) {
  if (Read16(bytes + 2) + kHeaderSize != length) return false;
  for (std::size_t at = kHeaderSize; at < length;) {
    if (length - at < 4) return false;
    const std::uint16_t type = Read16(bytes + at);
    const std::uint16_t size = Read16(bytes + at + 2);
    const std::uint8_t* value = bytes + at + 4;
    const std::size_t step = 4 + (padded ? (size + 3u) / 4u * 4u : size);
    if (length - at < step) return false;
    if (type == kChangeRequest && size == 4) {
      out.changeRequest = true;
      out.changeFlags = Read32(value) & (kChangeIp | kChangePort);
    }
    if (type == kResponseAddress) out.responseAddress = true;
    if (type == kResponsePort && size == 4) out.responsePort = Read16(value);
    if (type == kPadding) {
      out.padding = true;
      out.paddingLength = size;
    }
    if (IsComprehensionRequired(type) && !ServerUnderstands(type)) out.unknown.push_back(type);
    at += step;
  }
  return true;
}

}  // namespace

bool ParseRequest(const std::uint8_t* bytes, std::size_t length, Request& out) {
  if (length < kHeaderSize || Read16(bytes) != kBindingRequest) return false;
  out.cookie = HasCookie(bytes, length);
  std::memcpy(out.header, bytes, kHeaderSize);
  auto reset = [&out] {
    out.changeRequest = out.responseAddress = out.padding = false;
    out.changeFlags = 0;
    out.responsePort = 0;
    out.paddingLength = 0;
    out.unknown.clear();  // keeps its storage: a reused request allocates nothing
  };
  // Classic values are whole words anyway, so the padded walk reads them too;
  // the strict walk is the fallback for a classic client that sends odd sizes.
  reset();
  if (ReadRequestAttributes(bytes, length, true, out)) return true;
  reset();
  return !out.cookie && ReadRequestAttributes(bytes, length, false, out);
}

CMessageWriter::CMessageWriter(std::uint16_t type, const std::uint8_t* id) : m_bytes(kHeaderSize, 0) {
  m_bytes[0] = static_cast<std::uint8_t>(type >> 8);
  m_bytes[1] = static_cast<std::uint8_t>(type);
  std::memcpy(m_bytes.data() + 4, id, 16);
}

CMessageWriter::CMessageWriter(const std::vector<std::uint8_t>& encoded) : m_bytes(encoded) {
  if (m_bytes.size() < kHeaderSize) m_bytes.resize(kHeaderSize, 0);
}

void CMessageWriter::Add(std::uint16_t type, const void* value, std::uint16_t length, bool pad) {
  Put16(m_bytes, type);
  Put16(m_bytes, length);
  const auto* v = static_cast<const std::uint8_t*>(value);
  m_bytes.insert(m_bytes.end(), v, v + length);
  if (pad)
    while (m_bytes.size() % 4 != 0) m_bytes.push_back(0);
  const std::size_t declared = m_bytes.size() - kHeaderSize;
  m_bytes[2] = static_cast<std::uint8_t>(declared >> 8);
  m_bytes[3] = static_cast<std::uint8_t>(declared);
}

void CMessageWriter::AddAddress(std::uint16_t type, const Endpoint& e) {
  const std::uint8_t v[8] = {0, kFamilyIPv4, static_cast<std::uint8_t>(e.port >> 8), static_cast<std::uint8_t>(e.port),
                             static_cast<std::uint8_t>(e.address >> 24), static_cast<std::uint8_t>(e.address >> 16),
                             static_cast<std::uint8_t>(e.address >> 8), static_cast<std::uint8_t>(e.address)};
  Add(type, v, sizeof v, false);
}

void CMessageWriter::AddXorAddress(const Endpoint& e) {
  AddAddress(kXorMappedAddress, Endpoint{e.address ^ kMagicCookie,
                                         static_cast<std::uint16_t>(e.port ^ (kMagicCookie >> 16))});
}

void CMessageWriter::AddChangeRequest(std::uint32_t flags) {
  const std::uint8_t v[4] = {0, 0, 0, static_cast<std::uint8_t>(flags)};
  Add(kChangeRequest, v, sizeof v, false);
}

void CMessageWriter::AddErrorCode(int code, const std::string& phrase) {
  std::vector<std::uint8_t> v = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), phrase.begin(), phrase.end());
  Add(kErrorCode, v.data(), static_cast<std::uint16_t>(v.size()), true);
}

}  // namespace StunKit

// The numbers of the classic STUN wire format: sizes, message types, the
// classic attribute types and the error codes the code acts on. Free of any
// other header so that the tools and tests can share them with the codec.
#pragma once

#include <cstdint>

namespace NQelClient {
namespace StunWire {

constexpr std::uint16_t kDefaultPort = 3478;

constexpr std::uint32_t kHeaderSize = 20;
constexpr std::uint32_t kTransactionIdSize = 16;
// The largest datagram the library reads or writes.
constexpr std::uint32_t kMaxDatagram = 2048;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingResponse = 0x0101;
constexpr std::uint16_t kBindingErrorResponse = 0x0111;

constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kResponseAddress = 0x0002;
constexpr std::uint16_t kChangeRequest = 0x0003;
constexpr std::uint16_t kSourceAddress = 0x0004;
constexpr std::uint16_t kChangedAddress = 0x0005;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kPassword = 0x0007;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kUnknownAttributes = 0x000A;
constexpr std::uint16_t kReflectedFrom = 0x000B;

// Types from here on may be passed over by a reader that does not know them.
constexpr std::uint16_t kFirstOptionalAttribute = 0x8000;
constexpr bool IsComprehensionRequired(std::uint16_t type) { return type < kFirstOptionalAttribute; }

// Address values: family byte for IPv4.
constexpr std::uint8_t kFamilyIPv4 = 1;

// The error answer that lists, in UNKNOWN-ATTRIBUTES, the comprehension-
// required types the server did not understand.
constexpr std::uint16_t kErrorUnknownAttribute = 420;

}  // namespace StunWire
}  // namespace NQelClient

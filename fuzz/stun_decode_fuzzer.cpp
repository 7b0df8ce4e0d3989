// Decodes arbitrary bytes as a received datagram, then uses the record the way
// the binding transaction would, and re-encodes it.
#include <cstddef>
#include <cstdint>

#include "runtime/byte_buffer.h"
#include "runtime/strings.h"
#include "stun/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  NQelClient::CStunMessage message;
  bool complete = false;
  bool malformed = false;
  if (!message.Decode(data, static_cast<std::uint32_t>(size), &complete, &malformed)) __builtin_trap();
  if (complete && malformed) __builtin_trap();
  if (!complete) return 0;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  if (!message.GetMappedAddress(&address, &port)) __builtin_trap();
  KivRT::CUnicodeString phrase;
  if (!message.GetReasonPhrase(&phrase) || phrase.GetLength() > size) __builtin_trap();
  KivRT::CByteBuffer encoded;
  if (message.Encode(&encoded)) {
    // What the encoder writes must decode again to a complete answer.
    NQelClient::CStunMessage again;
    if (!again.Decode(encoded.GetData(), encoded.GetSize(), &complete, &malformed) || !complete) __builtin_trap();
    if (again.GetType() != message.GetType() || again.GetErrorCode() != message.GetErrorCode()) __builtin_trap();
  }
  return 0;
}

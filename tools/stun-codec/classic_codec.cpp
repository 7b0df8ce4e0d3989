#include "tools/stun-codec/classic_codec.h"

#include <cstring>

#include "platform/os.h"
#include "runtime/byte_buffer.h"
#include "stun/stun_message.h"

namespace StunKit {
namespace {

std::vector<std::uint8_t> Encoded(const NQelClient::CStunMessage& message) {
  KivRT::CByteBuffer buffer;
  if (!message.Encode(&buffer)) return {};
  return std::vector<std::uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

Endpoint Of(const NQelClient::CStunAddress& a) { return Endpoint{a.m_address, a.m_port}; }

}  // namespace

std::vector<std::uint8_t> BindingRequest(bool cookie, const std::uint8_t* randomId16, std::uint32_t changeFlags) {
  std::uint8_t id[16];
  std::memcpy(id, randomId16, 16);
  if (cookie) {
    id[0] = static_cast<std::uint8_t>(kMagicCookie >> 24);
    id[1] = static_cast<std::uint8_t>(kMagicCookie >> 16);
    id[2] = static_cast<std::uint8_t>(kMagicCookie >> 8);
    id[3] = static_cast<std::uint8_t>(kMagicCookie);
  } else if (Read32(id) == kMagicCookie) {
    id[0] ^= 0xFF;  // a classic ID must not pass for the cookie
  }
  NQelClient::CStunMessage message;
  message.SetType(NQelClient::StunWire::kBindingRequest);
  message.SetTransactionId(id);
  CMessageWriter writer(Encoded(message));
  if (changeFlags != 0) writer.AddChangeRequest(changeFlags);
  return writer.Bytes();
}

std::vector<std::uint8_t> ClassicResponse(const std::uint8_t* id16, const Endpoint& mapped, const Endpoint& source,
                                          const Endpoint& changed) {
  NQelClient::CStunMessage message;
  message.SetType(NQelClient::StunWire::kBindingResponse);
  message.SetTransactionId(id16);
  message.SetMapped(mapped.address, mapped.port);
  message.SetSource(source.address, source.port);
  message.SetChanged(changed.address, changed.port);
  return Encoded(message);
}

std::vector<std::uint8_t> ClassicError(const std::uint8_t* id16, int code, const std::vector<std::uint16_t>& unknown) {
  NQelClient::CStunMessage message;
  message.SetType(NQelClient::StunWire::kBindingErrorResponse);
  message.SetTransactionId(id16);
  message.SetErrorCode(static_cast<std::uint16_t>(code));
  if (code == kErrorUnknownAttribute && !message.SetUnknownAttributes(unknown.data(), static_cast<std::uint32_t>(unknown.size())))
    return {};
  return Encoded(message);
}

ClassicReading ReadClassic(const std::uint8_t* bytes, std::size_t length) {
  ClassicReading r;
  NQelClient::CStunMessage message;
  bool complete = false, malformed = true;
  if (length > NQelClient::StunWire::kMaxDatagram ||
      !message.Decode(bytes, static_cast<std::uint32_t>(length), &complete, &malformed)) {
    r.malformed = true;
    return r;
  }
  r.complete = complete;
  r.malformed = malformed;
  r.type = message.GetType();
  r.errorCode = message.GetErrorCode();
  r.hasMapped = message.GetMapped().m_present != 0;
  r.hasSource = message.GetSource().m_present != 0;
  r.hasChanged = message.GetChanged().m_present != 0;
  r.mapped = Of(message.GetMapped());
  r.source = Of(message.GetSource());
  r.changed = Of(message.GetChanged());
  return r;
}

}  // namespace StunKit

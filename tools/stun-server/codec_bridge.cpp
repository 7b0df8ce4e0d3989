#include "tools/stun-server/codec_bridge.h"

#include <cstring>

#include "platform/os.h"
#include "runtime/byte_buffer.h"
#include "stun/stun_message.h"

namespace StunServer {

long EncodeMessage(const MessageFields& fields, std::uint8_t* out, std::size_t capacity) {
  NQelClient::CStunMessage message;
  message.SetType(fields.type);
  Os::BYTE id[NQelClient::StunWire::kTransactionIdSize];
  std::memcpy(id, fields.transactionId, sizeof id);
  message.SetTransactionId(id);
  if (fields.type == NQelClient::StunWire::kBindingResponse) {
    message.SetMapped(fields.mapped.address, fields.mapped.port);
    message.SetSource(fields.source.address, fields.source.port);
    message.SetChanged(fields.changed.address, fields.changed.port);
  } else {
    message.SetErrorCode(static_cast<std::uint16_t>(fields.errorCode));
    if (fields.hasPhrase) {
      Os::WCHAR wide[1024];
      const int n = Os::MultiByteToWideChar(Os::CP_UTF8, 0, fields.phrase.c_str(), -1, wide, 1024);
      if (n <= 0 || !message.SetReasonPhrase(wide)) return -1;
    }
    if (fields.errorCode == NQelClient::StunWire::kErrorUnknownAttribute) {
      // A 420 lists what the server did not understand; a scripted one names
      // the first comprehension-required type the codec does not know.
      const std::uint16_t unknown = 0x000C;
      if (!message.SetUnknownAttributes(&unknown, 1)) return -1;
    }
  }
  KivRT::CByteBuffer encoded;
  if (!message.Encode(&encoded) || encoded.GetSize() > capacity) return -1;
  std::memcpy(out, encoded.GetData(), encoded.GetSize());
  return static_cast<long>(encoded.GetSize());
}

}  // namespace StunServer

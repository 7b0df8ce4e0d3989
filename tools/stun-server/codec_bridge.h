// The one place where the server meets the project's message codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/stun-server/answer_builder.h"

namespace StunServer {

struct MessageFields {
  std::uint16_t type = 0;
  std::uint8_t transactionId[StunKit::kTransactionIdSize] = {};
  Endpoint mapped, source, changed;
  int errorCode = 0;
  bool hasPhrase = false;
  std::string phrase;  // UTF-8
};

// Encodes a Binding Response or Binding Error Response into out; the length,
// or -1 when the codec refused it.
long EncodeMessage(const MessageFields& fields, std::uint8_t* out, std::size_t capacity);

}  // namespace StunServer

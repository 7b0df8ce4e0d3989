// Builds the datagrams the test server sends, with the project's codec where
// the answer is a well-formed message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/stun-codec/stun_kit.h"
#include "tools/stun-server/server_options.h"

namespace StunServer {

using Endpoint = StunKit::Endpoint;

struct AnswerContext {
  const std::uint8_t* request = nullptr;  // the 20-byte request header
  Endpoint client;                        // where the request came from
  Endpoint server;                        // the socket it arrived on
  Endpoint changed;                       // the second socket
  int errorCode = 400;
  bool hasPhrase = false;
  const std::string* phrase = nullptr;
};

// Largest datagram the server ever sends.
constexpr std::size_t kMaxAnswer = 4096;
// Size of the oversized answer: above the client's 2048-byte buffer.
constexpr std::size_t kOversized = 3000;

// Writes the datagram for answer into out (kMaxAnswer bytes) and returns its
// length; -1 when nothing is to be sent or the codec refused the message.
long BuildAnswer(const Answer& answer, const AnswerContext& context, std::uint8_t* out, unsigned& junkSeed);

// The phrase as sent: spaces appended until its UTF-8 form with a NUL
// terminator fills whole 4-byte words, as the encoder requires.
std::string PaddedPhrase(const std::string& phrase);

}  // namespace StunServer

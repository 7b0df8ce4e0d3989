/*
 * Writes the reply that a test script asks for into the caller's buffer, from correct responses to
 * deliberately broken ones. BuildAnswer fills the fields from the request and the context, then
 * returns early for silence, an empty datagram, junk, errors and foreign IDs. The remaining kinds
 * start as one encoded success response, which is then cut, shortened or grown in place. A result
 * of 0 means an empty datagram and a negative one means that there is nothing to send.
 */
#include "tools/stun-server/answer_builder.h"

#include <cstring>

#include "tools/stun-server/codec_bridge.h"

namespace StunServer {
namespace {

// The caller keeps the seed between calls. It must not start at zero, since shifts and XOR would
// keep it there.
unsigned NextJunk(unsigned& seed) {
  // xorshift: cheap, and the same junk on every run.
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

// Junk that passes the client's transaction-ID filter and must then be
// refused by its decoder: lying lengths, truncated attributes, bad families.
long BuildJunk(const AnswerContext& context, std::uint8_t* out, unsigned& seed) {
  const unsigned pick = NextJunk(seed);
  std::memcpy(out, context.request, 20);
  out[0] = 0x01;
  out[1] = (pick & 1) ? 0x01 : 0x11;
  // From 4 to 203 bytes, so the attribute header that case 2 writes always fits.
  const std::size_t extra = 4 + (NextJunk(seed) % 200);
  for (std::size_t i = 0; i < extra; ++i) out[20 + i] = static_cast<std::uint8_t>(NextJunk(seed));
  std::size_t declared = extra;
  switch ((pick >> 1) % 4) {
    // One to 64 bytes too many: with extra 10 the header declares 11 to 74.
    case 0: declared = extra + 1 + (pick >> 8) % 64; break;  // longer than sent
    case 1: declared = extra - 1; break;                     // trailing bytes
    case 2:                                                   // attribute longer than the message
      out[20] = 0x00; out[21] = 0x01; out[22] = 0xFF; out[23] = 0xF0;
      break;
    default:                                                  // address with family 2
      out[20] = 0x00; out[21] = 0x01; out[22] = 0x00; out[23] = 0x08;
      out[24] = 0; out[25] = 2;
      declared = 12;
      // Undoes the possible error type chosen above, so that the bad family always comes in a
      // success response.
      out[1] = 0x01;
      break;
  }
  out[2] = static_cast<std::uint8_t>(declared >> 8);
  out[3] = static_cast<std::uint8_t>(declared);
  return static_cast<long>(20 + ((pick >> 1) % 4 == 3 ? 12 : extra));
}

}  // namespace

// Adds up to three spaces until the length is one short of a multiple of four: 12 characters
// become 15.
std::string PaddedPhrase(const std::string& phrase) {
  std::string padded = phrase;
  while ((padded.size() + 1) % 4 != 0) padded += ' ';
  return padded;
}

long BuildAnswer(const Answer& answer, const AnswerContext& context, std::uint8_t* out, unsigned& junkSeed) {
  MessageFields fields;
  std::memcpy(fields.transactionId, context.request + 4, sizeof fields.transactionId);
  fields.mapped = context.client;
  fields.source = context.server;
  fields.changed = context.changed;
  switch (answer.kind) {
    case AnswerKind::Silent:
      return -1;
    case AnswerKind::Empty:
      return 0;
    case AnswerKind::Junk:
      return BuildJunk(context, out, junkSeed);
    case AnswerKind::Error: {
      fields.type = 0x0111;
      fields.errorCode = answer.errorCode != 0 ? answer.errorCode : context.errorCode;
      fields.hasPhrase = context.hasPhrase;
      if (context.hasPhrase) fields.phrase = PaddedPhrase(*context.phrase);
      return EncodeMessage(fields, out, kMaxAnswer);
    }
    case AnswerKind::Foreign:
      // Flipping the bits changes each byte, so the ID cannot match the request's.
      for (auto& b : fields.transactionId) b = static_cast<std::uint8_t>(~b);
      fields.type = 0x0101;
      return EncodeMessage(fields, out, kMaxAnswer);
    case AnswerKind::Ok:
    case AnswerKind::Second:
    case AnswerKind::Short:
    case AnswerKind::NoMapped:
    case AnswerKind::Oversized:
      break;
  }
  fields.type = 0x0101;
  const long length = EncodeMessage(fields, out, kMaxAnswer);
  // Must come before the cuts below, whose casts would turn a negative length into a huge size.
  if (length < 0) return length;
  // One byte less than the header.
  if (answer.kind == AnswerKind::Short) return 19;
  if (answer.kind == AnswerKind::NoMapped) {
    // The encoder always writes all three addresses; MAPPED-ADDRESS comes first.
    std::memmove(out + 20, out + 32, static_cast<std::size_t>(length) - 32);
    // The attribute takes 4 + 8 = 12 bytes, at offsets 20 to 31. A 56-byte response thus becomes
    // 44 bytes and declares 24.
    const unsigned declared = static_cast<unsigned>(length - 32);
    out[2] = static_cast<std::uint8_t>(declared >> 8);
    out[3] = static_cast<std::uint8_t>(declared);
    return length - 12;
  }
  if (answer.kind == AnswerKind::Oversized) {
    // A well-formed response grown with an optional attribute: only its size is wrong.
    const std::size_t pad = kOversized - static_cast<std::size_t>(length) - 4;
    std::uint8_t* attr = out + length;
    attr[0] = static_cast<std::uint8_t>(StunKit::kSoftware >> 8); attr[1] = static_cast<std::uint8_t>(StunKit::kSoftware);
    attr[2] = static_cast<std::uint8_t>(pad >> 8); attr[3] = static_cast<std::uint8_t>(pad);
    std::memset(attr + 4, 'x', pad);
    const std::size_t declared = kOversized - StunKit::kHeaderSize;
    out[2] = static_cast<std::uint8_t>(declared >> 8);
    out[3] = static_cast<std::uint8_t>(declared);
    return static_cast<long>(kOversized);
  }
  return length;
}

}  // namespace StunServer

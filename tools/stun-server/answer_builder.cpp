#include "tools/stun-server/answer_builder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/os.h"
#include "runtime/byte_buffer.h"
#include "stun/stun_message.h"
#include "tools/stun-codec/classic_codec.h"

namespace StunServer {
namespace {

// 22 bytes, whatever the version: two of padding follow.
constexpr char kSoftwareName[] = "qelc-stun-server 1.0.0";

// The fields of a message the library's codec encodes.
struct MessageFields {
  std::uint16_t type = 0;
  std::uint8_t transactionId[StunKit::kTransactionIdSize] = {};
  Endpoint mapped, source, changed;
  int errorCode = 0;
  bool hasPhrase = false;
  std::string phrase;  // UTF-8
};

// The one place where the server meets the project's message codec: a
// Binding Response or Binding Error Response into out; the length, or -1
// when the codec refused it.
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

// PADDING (RFC 5780): a request that carries it is answered with a PADDING
// as long as its own, within the largest answer, so that an answer grows
// past the path's MTU exactly as its request did.
void AddPadding(StunKit::CMessageWriter& writer, const StunKit::Request& request) {
  if (!request.padding || writer.Bytes().size() + 4 > kMaxAnswer) return;
  const std::size_t room = kMaxAnswer - writer.Bytes().size() - 4;
  const std::size_t length = std::min<std::size_t>(request.paddingLength, room) / 4 * 4;
  const std::vector<std::uint8_t> zeros(length, 0);
  writer.Add(StunKit::kPadding, zeros.data(), static_cast<std::uint16_t>(length), true);
}

long CopyOut(const std::vector<std::uint8_t>& bytes, std::uint8_t* out) {
  if (bytes.size() <= StunKit::kHeaderSize || bytes.size() > kMaxAnswer) return -1;
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<long>(bytes.size());
}

void PutAddress(std::uint8_t* value, const Endpoint& e) {
  value[2] = static_cast<std::uint8_t>(e.port >> 8);
  value[3] = static_cast<std::uint8_t>(e.port);
  value[4] = static_cast<std::uint8_t>(e.address >> 24);
  value[5] = static_cast<std::uint8_t>(e.address >> 16);
  value[6] = static_cast<std::uint8_t>(e.address >> 8);
  value[7] = static_cast<std::uint8_t>(e.address);
}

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
long BuildJunk(const std::uint8_t* request, std::uint8_t* out, unsigned& seed) {
  const unsigned pick = NextJunk(seed);
  std::memcpy(out, request, 20);
  out[0] = 0x01;
  out[1] = (pick & 1) ? 0x01 : 0x11;
  const std::size_t extra = 4 + (NextJunk(seed) % 200);
  for (std::size_t i = 0; i < extra; ++i) out[20 + i] = static_cast<std::uint8_t>(NextJunk(seed));
  std::size_t declared = extra;
  switch ((pick >> 1) % 4) {
    case 0: declared = extra + 1 + (pick >> 8) % 64; break;  // longer than sent
    case 1: declared = extra - 1; break;                     // trailing bytes
    case 2:                                                   // attribute longer than the message
      out[20] = 0x00; out[21] = 0x01; out[22] = 0xFF; out[23] = 0xF0;
      break;
    default:                                                  // address with family 2
      out[20] = 0x00; out[21] = 0x01; out[22] = 0x00; out[23] = 0x08;
      out[24] = 0; out[25] = 2;
      declared = 12;
      out[1] = 0x01;
      break;
  }
  out[2] = static_cast<std::uint8_t>(declared >> 8);
  out[3] = static_cast<std::uint8_t>(declared);
  return static_cast<long>(20 + ((pick >> 1) % 4 == 3 ? 12 : extra));
}

}  // namespace

const char* KindName(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::Ok: return "ok";
    case AnswerKind::Silent: return "silent";
    case AnswerKind::Error: return "error";
    case AnswerKind::Foreign: return "foreign";
    case AnswerKind::Short: return "short";
    case AnswerKind::Junk: return "junk";
    case AnswerKind::Oversized: return "oversized";
    case AnswerKind::NoMapped: return "no-mapped";
    case AnswerKind::Second: return "second";
    case AnswerKind::Empty: return "empty";
  }
  return "?";
}

// Adds up to three spaces until the length is one short of a multiple of four: 12 characters
// become 15.
std::string PaddedPhrase(const std::string& phrase) {
  std::string padded = phrase;
  while ((padded.size() + 1) % 4 != 0) padded += ' ';
  return padded;
}

bool CAnswerBuilder::Ignores(const StunKit::Request& r) const {
  switch (m_options.style) {
    case Style::CookieOnly:
    case Style::Rfc5780:
      return !r.cookie;
    case Style::ChangeRequestOnly:
      return !r.changeRequest;
    case Style::BareOnly:
      return r.changeRequest;
    default:
      return false;
  }
}

std::uint32_t CAnswerBuilder::ChangeFlags(const StunKit::Request& r) const {
  return m_options.style == Style::IgnoresChangeRequest && !r.cookie ? 0 : r.changeFlags;
}

bool CAnswerBuilder::Refused(const StunKit::Request& r) const {
  return !r.unknown.empty() || ((ChangeFlags(r) & StunKit::kChangeIp) && !m_grid.exists[kOtherAddress]);
}

Outgoing CAnswerBuilder::Build(const Answer& answer, const Arrival& a, std::uint8_t* out) {
  const StunKit::Request& r = *a.request;
  Outgoing o;
  o.from = a.socket;
  // RESPONSE-PORT moves the answer to another port of the same host; the
  // address is always the request's source.
  o.to = a.client;
  if (r.responsePort != 0 && r.unknown.empty()) o.to.port = r.responsePort;
  switch (answer.kind) {
    case AnswerKind::Silent:
      return o;
    case AnswerKind::Ok:
    case AnswerKind::Second:
      if (Refused(r)) {
        // Without an alternate address a change of address cannot be honoured;
        // an answer from the same address would be taken for one that passed.
        o.length = BuildUnknown(r, out);
        o.error = true;
        return o;
      }
      if (answer.kind == AnswerKind::Second) {
        o.from = a.socket ^ kOtherPort;
      } else {
        const std::uint32_t flags = ChangeFlags(r);
        if (flags & StunKit::kChangeIp) o.from ^= kOtherAddress;
        if (flags & StunKit::kChangePort) o.from ^= kOtherPort;
      }
      o.length = BuildSuccess(a, o.from, out);
      return o;
    default:
      o.length = BuildScripted(answer, a, out);
      o.error = answer.kind == AnswerKind::Error;
      return o;
  }
}

long CAnswerBuilder::BuildSuccess(const Arrival& a, int from, std::uint8_t* out) {
  // A padded answer's length follows its request's, which no template holds.
  if (a.request->padding) return BuildSuccessFromScratch(a, from, out);
  Template& t = m_templates[a.request->cookie ? 1 : 0][a.socket][from];
  if (!t.made || t.local != a.local) {
    // Made with the client at 0.0.0.0:0, then found again by walking the result.
    t.made = false;
    Arrival blank = a;
    blank.client = Endpoint{};
    const long length = BuildSuccessFromScratch(blank, from, t.bytes);
    std::vector<StunKit::Attribute> attributes;
    if (length < 0 || !StunKit::ReadAttributes(t.bytes, static_cast<std::size_t>(length), true, attributes))
      return BuildSuccessFromScratch(a, from, out);
    t.mapped = t.xorMapped = 0;
    for (const auto& attribute : attributes) {
      const std::size_t offset = static_cast<std::size_t>(attribute.value - t.bytes);
      if (attribute.type == StunKit::kMappedAddress && attribute.length == 8 && t.mapped == 0) t.mapped = offset;
      if (attribute.type == StunKit::kXorMappedAddress && attribute.length == 8 && t.xorMapped == 0) t.xorMapped = offset;
    }
    t.length = static_cast<std::size_t>(length);
    t.local = a.local;
    t.made = true;
  }
  std::memcpy(out, t.bytes, t.length);
  std::memcpy(out + 4, a.request->header + 4, 16);
  if (t.mapped != 0) PutAddress(out + t.mapped, a.client);
  if (t.xorMapped != 0)
    PutAddress(out + t.xorMapped, Endpoint{a.client.address ^ StunKit::kMagicCookie,
                                           static_cast<std::uint16_t>(a.client.port ^ (StunKit::kMagicCookie >> 16))});
  return static_cast<long>(t.length);
}

long CAnswerBuilder::BuildSuccessFromScratch(const Arrival& a, int from, std::uint8_t* out) {
  const Endpoint& mapped = a.client;
  const Endpoint origin = m_grid.Local(from, a.local);
  // The socket with the other address and the other port; without an
  // alternate address, the other port.
  const int both = a.socket ^ (kOtherAddress | kOtherPort);
  const Endpoint changed = m_grid.Local(m_grid.exists[both] ? both : a.socket ^ kOtherPort, a.local);
  const StunKit::Request& r = *a.request;
  if (r.cookie) {
    const bool rfc5780 = m_options.style == Style::Rfc5780;
    StunKit::CMessageWriter writer(StunKit::kBindingResponse, r.header + 4);
    writer.AddXorAddress(mapped);
    // Such a server has left MAPPED-ADDRESS behind, and names an OTHER-ADDRESS
    // only when it has another address to name.
    if (!rfc5780) writer.AddAddress(StunKit::kMappedAddress, mapped);
    writer.AddAddress(StunKit::kResponseOrigin, origin);
    if (!rfc5780 || m_grid.exists[kOtherAddress]) writer.AddAddress(StunKit::kOtherAddress, changed);
    if (m_options.style == Style::PaddedSoftware || rfc5780)
      writer.Add(StunKit::kSoftware, kSoftwareName, sizeof kSoftwareName - 1, true);
    AddPadding(writer, r);
    return CopyOut(writer.Bytes(), out);
  }
  MessageFields fields;
  fields.type = StunKit::kBindingResponse;
  std::memcpy(fields.transactionId, r.header + 4, sizeof fields.transactionId);
  fields.mapped = mapped;
  fields.source = origin;
  fields.changed = changed;
  const long length = EncodeMessage(fields, out, kMaxAnswer);
  if (length < 0 || (m_options.style == Style::Classic && !r.padding)) return length;
  StunKit::CMessageWriter writer(std::vector<std::uint8_t>(out, out + length));
  if (m_options.style == Style::XorExtra) writer.AddXorAddress(mapped);
  if (m_options.style == Style::PaddedSoftware)
    writer.Add(StunKit::kSoftware, kSoftwareName, sizeof kSoftwareName - 1, true);
  AddPadding(writer, r);
  return CopyOut(writer.Bytes(), out);
}

long CAnswerBuilder::BuildUnknown(const StunKit::Request& r, std::uint8_t* out) {
  // A change of address refused lists CHANGE-REQUEST itself.
  const std::vector<std::uint16_t> unknown = r.unknown.empty() ? std::vector<std::uint16_t>{StunKit::kChangeRequest}
                                                               : r.unknown;
  if (!r.cookie) return CopyOut(StunKit::ClassicError(r.header + 4, StunKit::kErrorUnknownAttribute, unknown), out);
  StunKit::CMessageWriter writer(StunKit::kBindingErrorResponse, r.header + 4);
  writer.AddErrorCode(420, "Unknown Attribute");
  std::vector<std::uint8_t> list;
  for (const auto type : unknown) {
    list.push_back(static_cast<std::uint8_t>(type >> 8));
    list.push_back(static_cast<std::uint8_t>(type));
  }
  writer.Add(StunKit::kUnknownAttributes, list.data(), static_cast<std::uint16_t>(list.size()), true);
  return CopyOut(writer.Bytes(), out);
}

long CAnswerBuilder::BuildScripted(const Answer& answer, const Arrival& a, std::uint8_t* out) {
  MessageFields fields;
  std::memcpy(fields.transactionId, a.request->header + 4, sizeof fields.transactionId);
  fields.mapped = a.client;
  fields.source = m_grid.Local(a.socket, a.local);
  fields.changed = m_grid.Local(a.socket ^ kOtherPort, a.local);
  switch (answer.kind) {
    case AnswerKind::Empty:
      return 0;
    case AnswerKind::Junk:
      return BuildJunk(a.request->header, out, m_junkSeed);
    case AnswerKind::Error:
      fields.type = StunKit::kBindingErrorResponse;
      fields.errorCode = answer.errorCode != 0 ? answer.errorCode : m_options.errorCode;
      fields.hasPhrase = m_options.hasPhrase;
      if (m_options.hasPhrase) fields.phrase = PaddedPhrase(m_options.phrase);
      return EncodeMessage(fields, out, kMaxAnswer);
    case AnswerKind::Foreign:
      for (auto& b : fields.transactionId) b = static_cast<std::uint8_t>(~b);
      fields.type = StunKit::kBindingResponse;
      return EncodeMessage(fields, out, kMaxAnswer);
    default:
      break;
  }
  fields.type = StunKit::kBindingResponse;
  const long length = EncodeMessage(fields, out, kMaxAnswer);
  if (length < 0) return length;
  if (answer.kind == AnswerKind::Short) return 19;
  if (answer.kind == AnswerKind::NoMapped) {
    // The encoder always writes all three addresses; MAPPED-ADDRESS comes first.
    std::memmove(out + 20, out + 32, static_cast<std::size_t>(length) - 32);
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
  return length;  // Ok and Second are built by BuildSuccess
}

}  // namespace StunServer

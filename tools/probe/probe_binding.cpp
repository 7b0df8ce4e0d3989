#include "tools/probe/probe_binding.h"

#include <cstring>

#include "tools/probe/probe_net.h"
#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {

bool ReadMapped(const std::uint8_t* bytes, std::size_t length, StunKit::Endpoint& mapped) {
  if (length < StunKit::kHeaderSize || StunKit::Read16(bytes) != StunKit::kBindingResponse) return false;
  std::vector<StunKit::Attribute> attributes;
  // Classic values are whole words, so the padded walk reads most classic
  // answers too; the strict one is for those with odd-sized values.
  if (!StunKit::ReadAttributes(bytes, length, true, attributes) &&
      !StunKit::ReadAttributes(bytes, length, false, attributes))
    return false;
  const bool cookie = StunKit::HasCookie(bytes, length);
  bool found = false;
  for (const auto& a : attributes) {
    StunKit::Endpoint e;
    if (cookie && a.type == StunKit::kXorMappedAddress && StunKit::ReadAddress(a, e)) {
      mapped = e;
      return true;
    }
    if (a.type == StunKit::kMappedAddress && !found && StunKit::ReadAddress(a, e)) {
      mapped = e;
      found = true;
    }
  }
  return found;
}

Binding BindFrom(int fd, const StunKit::Endpoint& server, unsigned waitMs, bool cookieKnown) {
  Binding b;
  for (const bool cookie : {false, true}) {
    if (cookieKnown && !cookie) continue;
    std::uint8_t id[16];
    RandomId(id);
    const std::uint64_t start = StunKit::NowMs();
    const Reply reply = Transact(fd, server, StunKit::BindingRequest(cookie, id, 0), waitMs);
    if (reply.answered && ReadMapped(reply.bytes.data(), reply.bytes.size(), b.mapped)) {
      b.answered = true;
      b.cookie = cookie;
      b.rttMs = static_cast<unsigned>(StunKit::NowMs() - start);
      return b;
    }
  }
  return b;
}

const char* RedirectName(Redirect how) {
  return how == Redirect::ResponsePort ? "RESPONSE-PORT" : "RESPONSE-ADDRESS";
}

std::vector<std::uint8_t> RedirectedRequest(bool cookie, const std::uint8_t* id16, Redirect how,
                                            const StunKit::Endpoint& target) {
  StunKit::CMessageWriter writer(StunKit::BindingRequest(cookie, id16, 0));
  if (how == Redirect::ResponsePort) {
    // The port, then two bytes of padding inside the value.
    const std::uint8_t value[4] = {static_cast<std::uint8_t>(target.port >> 8), static_cast<std::uint8_t>(target.port),
                                   0, 0};
    writer.Add(StunKit::kResponsePort, value, sizeof value, false);
  } else {
    writer.AddAddress(StunKit::kResponseAddress, target);
  }
  return writer.Bytes();
}

bool AnswersTo(const std::uint8_t* bytes, std::size_t length, const std::vector<std::uint8_t>& request) {
  return length >= StunKit::kHeaderSize && request.size() >= StunKit::kHeaderSize &&
         std::memcmp(bytes + 4, request.data() + 4, StunKit::kTransactionIdSize) == 0;
}

}  // namespace Probe

#include "tools/probe/probe_net.h"

#include <cstring>

#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::NowMs;

Exchange Judged(const Reply& reply, bool cookie) {
  Exchange e;
  e.answered = reply.answered;
  e.from = reply.from;
  e.size = reply.bytes.size();
  if (reply.answered)
    e.judgement = cookie ? JudgeNewer(reply.bytes.data(), reply.bytes.size())
                         : JudgeClassic(reply.bytes.data(), reply.bytes.size());
  return e;
}

}  // namespace

Socket OpenSocket(const std::string& localAddress, std::uint16_t localPort, std::string& error) {
  std::string reason;
  if (!StunKit::StartNetworking(reason)) {
    error = "cannot use the network: " + reason;
    return kNoSocket;
  }
  const Socket fd = StunKit::OpenUdp();
  if (fd == kNoSocket) {
    error = "cannot create a UDP socket: " + StunKit::LastSocketError();
    return kNoSocket;
  }
  if (localAddress.empty()) return fd;
  std::uint32_t address = 0;
  if (!StunKit::ParseAddress(localAddress, address)) {
    error = "not an IPv4 address: " + localAddress;
    CloseSocket(fd);
    return kNoSocket;
  }
  if (!StunKit::Bind(fd, StunKit::Endpoint{address, localPort})) {
    error = "cannot bind " + localAddress + ":" + std::to_string(localPort) + ": " + StunKit::LastSocketError();
    CloseSocket(fd);
    return kNoSocket;
  }
  return fd;
}

StunKit::Endpoint LocalEndpoint(Socket fd, const StunKit::Endpoint& toward) {
  StunKit::Endpoint e;
  StunKit::LocalEndpointOf(fd, e);
  if (e.address == 0) {
    // A connected scratch socket shows which source address the route picks.
    const Socket probe = StunKit::OpenUdp();
    StunKit::Endpoint chosen;
    if (probe != kNoSocket && StunKit::Connect(probe, toward) && StunKit::LocalEndpointOf(probe, chosen))
      e.address = chosen.address;
    CloseSocket(probe);
  }
  return e;
}

std::string LocalText(Socket fd) {
  StunKit::Endpoint e;
  if (!StunKit::LocalEndpointOf(fd, e) || e.port == 0) return "unbound";
  return StunKit::EndpointText(e);
}

bool Resolve(const std::string& host, std::uint32_t& address, std::string& error) {
  std::string reason;
  if (!StunKit::StartNetworking(reason)) {
    error = "cannot use the network: " + reason;
    return false;
  }
  return StunKit::ResolveAddress(host, address, error);
}

void RandomId(std::uint8_t* id) {
  if (StunKit::RandomBytes(id, 16)) return;
  // Without the random source, a clock-seeded mix: still unique enough for a probe.
  std::uint64_t x = NowMs() ^ (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&x)) << 16);
  for (int i = 0; i < 16; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    id[i] = static_cast<std::uint8_t>(x >> 56);
  }
}

Reply Transact(Socket fd, const StunKit::Endpoint& to, const std::vector<std::uint8_t>& request, unsigned waitMs) {
  Reply reply;
  const std::uint64_t start = NowMs();
  const std::uint64_t end = start + waitMs;
  std::uint64_t nextSend = start;
  unsigned interval = 100;
  std::uint8_t buffer[4096];
  while (true) {
    std::uint64_t now = NowMs();
    if (now >= end) return reply;
    if (now >= nextSend) {
      StunKit::SendTo(fd, request.data(), request.size(), to);
      nextSend = now + interval;
      interval *= 2;
    }
    bool readable = false;
    const std::uint64_t until = nextSend < end ? nextSend : end;
    if (StunKit::WaitReadable(&fd, 1, static_cast<int>(until - now), &readable) <= 0) continue;
    StunKit::Endpoint from;
    const long n = StunKit::ReceiveFrom(fd, buffer, sizeof buffer, from);
    if (n < static_cast<long>(StunKit::kHeaderSize)) continue;  // an ICMP error, or not STUN
    if (std::memcmp(buffer + 4, request.data() + 4, StunKit::kTransactionIdSize) != 0) continue;  // a late answer to another test
    reply.answered = true;
    reply.from = from;
    reply.bytes.assign(buffer, buffer + n);
    return reply;
  }
}

Diagnosis Diagnose(const std::string& localAddress, const StunKit::Endpoint& server, unsigned waitMs) {
  Diagnosis d;
  std::string error;
  for (const bool cookie : {false, true}) {
    const Socket fd = OpenSocket(localAddress, 0, error);
    if (fd == kNoSocket) {
      d.verdict = "not-run";
      d.summary = "the diagnosis could not run: " + error;
      return d;
    }
    std::uint8_t id[16];
    RandomId(id);
    const Reply reply = Transact(fd, server, StunKit::BindingRequest(cookie, id, 0), waitMs);
    CloseSocket(fd);
    (cookie ? d.newer : d.classic) = Judged(reply, cookie);
  }
  Conclude(d);
  return d;
}

}  // namespace Probe

#include "tools/probe/probe_net.h"

#include <cstring>
#include <memory>

#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::NowMs;

}  // namespace

Exchange JudgeReply(const Reply& reply, bool cookie) {
  Exchange e;
  e.answered = reply.answered;
  e.from = reply.from;
  e.size = reply.bytes.size();
  if (reply.answered)
    e.judgement = cookie ? JudgeNewer(reply.bytes.data(), reply.bytes.size())
                         : JudgeClassic(reply.bytes.data(), reply.bytes.size());
  return e;
}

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

void SendDatagram(Socket fd, const StunKit::Endpoint& to, const std::vector<std::uint8_t>& bytes) {
  StunKit::SendTo(fd, bytes.data(), bytes.size(), to);
}

bool ReceiveDatagram(Socket fd, std::vector<std::uint8_t>& bytes, StunKit::Endpoint* from) {
  std::uint8_t buffer[4096];
  StunKit::Endpoint sender;
  const long n = StunKit::ReceiveFrom(fd, buffer, sizeof buffer, sender);
  bytes.clear();
  if (n == StunKit::kNothingWaiting) return false;
  if (n == StunKit::kErrorRead) return true;  // more may wait behind the error
  bytes.assign(buffer, buffer + n);
  if (from != nullptr) *from = sender;
  return true;
}

std::vector<std::uint8_t> FormRequest(Form form, std::uint32_t change) {
  std::uint8_t id[16];
  RandomId(id);
  if (form != Form::ClassicChangeRequest) return StunKit::BindingRequest(form == Form::Newer, id, change);
  StunKit::CMessageWriter writer(StunKit::BindingRequest(false, id, 0));
  writer.AddChangeRequest(change);
  return writer.Bytes();
}

std::vector<Reply> TransactAll(const std::vector<Outgoing>& requests, unsigned waitMs,
                               const std::function<bool(const std::vector<Reply>&)>& done) {
  std::vector<Reply> replies(requests.size());
  std::vector<Socket> watched;
  for (const auto& r : requests) {
    bool seen = false;
    for (const Socket w : watched) seen = seen || w == r.fd;
    if (!seen) watched.push_back(r.fd);
  }
  std::unique_ptr<bool[]> readable(new bool[watched.size()]);
  std::size_t open = requests.size();
  const std::uint64_t start = NowMs();
  const std::uint64_t end = start + waitMs;
  std::uint64_t nextSend = start;
  unsigned interval = 100;
  std::uint8_t buffer[4096];
  while (open > 0 && !(done && done(replies))) {
    const std::uint64_t now = NowMs();
    if (now >= end) break;
    if (now >= nextSend) {
      for (std::size_t i = 0; i < requests.size(); ++i) {
        if (replies[i].answered) continue;
        StunKit::SendTo(requests[i].fd, requests[i].request.data(), requests[i].request.size(), requests[i].to);
      }
      nextSend = now + interval;
      interval *= 2;
    }
    const std::uint64_t until = nextSend < end ? nextSend : end;
    if (StunKit::WaitReadable(watched.data(), watched.size(), static_cast<int>(until - now), readable.get()) <= 0)
      continue;
    for (std::size_t w = 0; w < watched.size(); ++w) {
      if (!readable[w]) continue;
      const Socket fd = watched[w];
      while (true) {
        StunKit::Endpoint from;
        const long n = StunKit::ReceiveFrom(fd, buffer, sizeof buffer, from);
        if (n == StunKit::kNothingWaiting) break;  // drained
        if (n < static_cast<long>(StunKit::kHeaderSize)) continue;  // an ICMP error, or not STUN
        for (std::size_t i = 0; i < requests.size(); ++i) {
          // An answer to another test, or a late one to an earlier test, matches none.
          if (replies[i].answered || requests[i].fd != fd ||
              std::memcmp(buffer + 4, requests[i].request.data() + 4, StunKit::kTransactionIdSize) != 0)
            continue;
          replies[i].answered = true;
          replies[i].from = from;
          replies[i].bytes.assign(buffer, buffer + n);
          --open;
          break;
        }
      }
    }
  }
  return replies;
}

Reply Transact(Socket fd, const StunKit::Endpoint& to, const std::vector<std::uint8_t>& request, unsigned waitMs) {
  return TransactAll({Outgoing{fd, to, request}}, waitMs)[0];
}

std::vector<Diagnosis> Diagnose(const std::string& localAddress, const std::vector<StunKit::Endpoint>& servers,
                                unsigned waitMs) {
  constexpr Form kForms[] = {Form::Classic, Form::ClassicChangeRequest, Form::Newer};
  std::vector<Diagnosis> diagnoses(servers.size());
  std::vector<Outgoing> requests;
  std::vector<Socket> sockets;
  std::string error;
  for (const auto& server : servers) {
    for (const Form form : kForms) {
      const Socket fd = OpenSocket(localAddress, 0, error);
      if (fd == kNoSocket) {
        for (const Socket s : sockets) CloseSocket(s);
        for (auto& d : diagnoses) {
          d.verdict = Verdict::NotRun;
          d.summary = "the diagnosis could not run: " + error;
        }
        return diagnoses;
      }
      sockets.push_back(fd);
      requests.push_back(Outgoing{fd, server, FormRequest(form, 0)});
    }
  }
  const std::vector<Reply> replies = TransactAll(requests, waitMs);
  for (const Socket s : sockets) CloseSocket(s);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Diagnosis& d = diagnoses[i];
    d.classic = JudgeReply(replies[3 * i], false);
    d.changeRequest = JudgeReply(replies[3 * i + 1], false);
    d.newer = JudgeReply(replies[3 * i + 2], true);
    Conclude(d);
  }
  return diagnoses;
}

}  // namespace Probe

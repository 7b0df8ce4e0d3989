#include "tools/probe/probe_net.h"

#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {

Exchange JudgeReply(const Reply& reply, bool newer) {
  Exchange e;
  e.answered = reply.answered;
  e.from = reply.from;
  e.size = reply.bytes.size();
  if (reply.answered)
    e.judgement = newer ? JudgeNewer(reply.bytes.data(), reply.bytes.size())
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

Reply ReplyOf(const Transaction& t) {
  Reply r;
  r.answered = t.answered();
  if (r.answered) {
    r.from = t.answers.front().from;
    r.bytes = t.firstAnswer;
  }
  return r;
}

std::vector<Diagnosis> Diagnose(const std::string& localAddress, const std::vector<StunKit::Endpoint>& servers,
                                unsigned waitMs) {
  constexpr Form kForms[] = {Form::Classic, Form::ClassicChangeRequest, Form::Newer};
  std::vector<Diagnosis> diagnoses(servers.size());
  CTransactions x;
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
      x.Add(fd, server, FormRequest(form, 0));
    }
  }
  x.Run(waitMs);
  for (const Socket s : sockets) CloseSocket(s);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Diagnosis& d = diagnoses[i];
    d.classic = JudgeReply(ReplyOf(x[3 * i]), false);
    d.changeRequest = JudgeReply(ReplyOf(x[3 * i + 1]), false);
    d.newer = JudgeReply(ReplyOf(x[3 * i + 2]), true);
    Conclude(d);
  }
  return diagnoses;
}

}  // namespace Probe

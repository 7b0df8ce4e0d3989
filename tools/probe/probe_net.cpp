#include "tools/probe/probe_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::FromSockaddr;
using StunKit::NowMs;
using StunKit::ToSockaddr;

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

int OpenSocket(const std::string& localAddress, std::uint16_t localPort, std::string& error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    error = std::string("cannot create a UDP socket: ") + std::strerror(errno);
    return -1;
  }
  if (localAddress.empty()) return fd;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(localPort);
  if (inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1) {
    error = "not an IPv4 address: " + localAddress;
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = "cannot bind " + localAddress + ":" + std::to_string(localPort) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

StunKit::Endpoint LocalEndpoint(int fd, const StunKit::Endpoint& toward) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  StunKit::Endpoint e;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) e = FromSockaddr(sa);
  if (e.address == INADDR_ANY) {
    // A connected scratch socket shows which source address the route picks.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = ToSockaddr(toward);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      len = sizeof sa;
      if (getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len) == 0) e.address = ntohl(sa.sin_addr.s_addr);
    }
    if (probe >= 0) close(probe);
  }
  return e;
}

std::string LocalText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_port == 0) return "unbound";
  return StunKit::EndpointText(FromSockaddr(sa));
}

bool Resolve(const std::string& host, std::uint32_t& address, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  address = ntohl(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(list);
  return true;
}

void RandomId(std::uint8_t* id) {
  std::size_t got = 0;
  while (got < 16) {
    const ssize_t n = getrandom(id + got, 16 - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Without the random source, a clock-seeded mix: still unique enough for a probe.
  for (std::uint64_t x = NowMs() ^ (static_cast<std::uint64_t>(getpid()) << 32); got < 16; ++got) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    id[got] = static_cast<std::uint8_t>(x >> 56);
  }
}

void SendDatagram(int fd, const StunKit::Endpoint& to, const std::vector<std::uint8_t>& bytes) {
  const sockaddr_in sa = ToSockaddr(to);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

bool ReceiveDatagram(int fd, std::vector<std::uint8_t>& bytes, StunKit::Endpoint* from) {
  std::uint8_t buffer[4096];
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &length);
  bytes.clear();
  if (n < 0) return errno == ECONNREFUSED;  // more may wait behind the error
  bytes.assign(buffer, buffer + n);
  if (from != nullptr) *from = FromSockaddr(sa);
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
  std::vector<pollfd> watched;
  for (const auto& r : requests) {
    bool seen = false;
    for (const auto& p : watched) seen = seen || p.fd == r.fd;
    if (!seen) watched.push_back(pollfd{r.fd, POLLIN, 0});
  }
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
        const sockaddr_in target = ToSockaddr(requests[i].to);
        sendto(requests[i].fd, requests[i].request.data(), requests[i].request.size(), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof target);
      }
      nextSend = now + interval;
      interval *= 2;
    }
    const std::uint64_t until = nextSend < end ? nextSend : end;
    for (auto& p : watched) p.revents = 0;
    if (poll(watched.data(), watched.size(), static_cast<int>(until - now)) <= 0) continue;
    for (const auto& p : watched) {
      if ((p.revents & (POLLIN | POLLERR)) == 0) continue;
      while (true) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(p.fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && errno != ECONNREFUSED && errno != EINTR) break;  // drained
        if (n < static_cast<ssize_t>(StunKit::kHeaderSize)) continue;  // an ICMP error, or not STUN
        for (std::size_t i = 0; i < requests.size(); ++i) {
          // An answer to another test, or a late one to an earlier test, matches none.
          if (replies[i].answered || requests[i].fd != p.fd ||
              std::memcmp(buffer + 4, requests[i].request.data() + 4, StunKit::kTransactionIdSize) != 0)
            continue;
          replies[i].answered = true;
          replies[i].from = FromSockaddr(from);
          replies[i].bytes.assign(buffer, buffer + n);
          --open;
          break;
        }
      }
    }
  }
  return replies;
}

Reply Transact(int fd, const StunKit::Endpoint& to, const std::vector<std::uint8_t>& request, unsigned waitMs) {
  return TransactAll({Outgoing{fd, to, request}}, waitMs)[0];
}

std::vector<Diagnosis> Diagnose(const std::string& localAddress, const std::vector<StunKit::Endpoint>& servers,
                                unsigned waitMs) {
  constexpr Form kForms[] = {Form::Classic, Form::ClassicChangeRequest, Form::Newer};
  std::vector<Diagnosis> diagnoses(servers.size());
  std::vector<Outgoing> requests;
  std::vector<int> sockets;
  std::string error;
  for (const auto& server : servers) {
    for (const Form form : kForms) {
      const int fd = OpenSocket(localAddress, 0, error);
      if (fd < 0) {
        for (const int s : sockets) close(s);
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
  for (const int s : sockets) close(s);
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

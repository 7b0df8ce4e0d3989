// Batches on Linux: one recvmmsg reads what waits on a socket, one sendmmsg
// per run of answers from the same socket, IP_PKTINFO in each message for a
// socket bound to 0.0.0.0.
#include "tools/stun-server/datagram_io.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace StunServer {
namespace {

constexpr std::size_t kControl = CMSG_SPACE(sizeof(in_pktinfo));

sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

// Errors that say the socket itself is broken, not that a datagram was.
bool SocketBroken(int error) { return error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL; }

}  // namespace

struct CReceiveBatch::Native {
  std::vector<mmsghdr> headers;
  std::vector<iovec> iov;
  std::vector<sockaddr_in> names;
  std::vector<std::uint8_t> control;
};

CReceiveBatch::CReceiveBatch(std::size_t capacity)
    : m_buffers(capacity * kMaxRequest), m_received(capacity), m_native(new Native) {
  m_native->headers.resize(capacity);
  m_native->iov.resize(capacity);
  m_native->names.resize(capacity);
  m_native->control.resize(capacity * kControl);
}

CReceiveBatch::~CReceiveBatch() { delete m_native; }

int CReceiveBatch::Receive(Socket s, bool wantDestination, std::uint32_t boundAddress) {
  Native& n = *m_native;
  const std::size_t capacity = m_received.size();
  for (std::size_t i = 0; i < capacity; ++i) {
    n.iov[i] = iovec{&m_buffers[i * kMaxRequest], kMaxRequest};
    msghdr& h = n.headers[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &n.names[i];
    h.msg_namelen = sizeof n.names[i];
    h.msg_iov = &n.iov[i];
    h.msg_iovlen = 1;
    if (wantDestination) {
      h.msg_control = &n.control[i * kControl];
      h.msg_controllen = kControl;
    }
  }
  // An ICMP error of an earlier answer fails one call and is gone; a few
  // tries, so that a flood of them cannot keep the worker here.
  int got = -1;
  for (int attempt = 0; attempt < 4 && got < 0; ++attempt) {
    got = recvmmsg(s, n.headers.data(), static_cast<unsigned>(capacity), MSG_DONTWAIT, nullptr);
    if (got < 0 && errno != ECONNREFUSED && errno != EINTR) return SocketBroken(errno) ? -1 : 0;
  }
  if (got < 0) return 0;
  for (int i = 0; i < got; ++i) {
    Received& r = m_received[static_cast<std::size_t>(i)];
    const msghdr& h = n.headers[static_cast<std::size_t>(i)].msg_hdr;
    r.bytes = &m_buffers[static_cast<std::size_t>(i) * kMaxRequest];
    r.length = n.headers[static_cast<std::size_t>(i)].msg_len;
    r.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    const sockaddr_in& sa = n.names[static_cast<std::size_t>(i)];
    r.from = Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    r.local = boundAddress;
    if (!wantDestination) continue;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        r.local = ntohl(info.ipi_addr.s_addr);
      }
    }
  }
  return got;
}

struct CSendBatch::Native {
  std::vector<mmsghdr> headers;
  std::vector<iovec> iov;
  std::vector<sockaddr_in> names;
  std::vector<std::uint8_t> control;
};

CSendBatch::CSendBatch(std::size_t capacity)
    : m_capacity(capacity), m_buffers(capacity * kMaxAnswer), m_entries(capacity), m_refused(capacity),
      m_native(new Native) {
  m_native->headers.resize(capacity);
  m_native->iov.resize(capacity);
  m_native->names.resize(capacity);
  m_native->control.resize(capacity * kControl);
}

CSendBatch::~CSendBatch() { delete m_native; }

void CSendBatch::Commit(int from, const Endpoint& to, std::size_t length, std::uint32_t sourceAddress) {
  m_entries[m_count] = Entry{from, to, length, sourceAddress};
  ++m_count;
}

std::size_t CSendBatch::SendRun(Socket s, bool fromAddress, std::size_t first, std::size_t count, std::size_t* refused) {
  Native& n = *m_native;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = first + k;
    n.names[k] = ToSockaddr(m_entries[i].to);
    n.iov[k] = iovec{&m_buffers[i * kMaxAnswer], m_entries[i].length};
    msghdr& h = n.headers[k].msg_hdr;
    h = msghdr{};
    h.msg_name = &n.names[k];
    h.msg_namelen = sizeof n.names[k];
    h.msg_iov = &n.iov[k];
    h.msg_iovlen = 1;
    if (fromAddress) {
      // From the address the request went to, or the client sees another peer.
      std::uint8_t* control = &n.control[k * kControl];
      std::memset(control, 0, kControl);
      h.msg_control = control;
      h.msg_controllen = kControl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(m_entries[i].source);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  // sendmmsg stops at the first datagram the system refuses: that one is
  // counted and the rest go on.
  std::size_t failures = 0;
  for (std::size_t done = 0; done < count;) {
    const int sent = sendmmsg(s, &n.headers[done], static_cast<unsigned>(count - done), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    refused[failures++] = first + done;
    ++done;
  }
  return failures;
}

bool ShareAddress(Socket s) {
  const int on = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

bool CanShareAddresses() { return true; }

bool SteerBySourceAddress(Socket s, unsigned workers) {
  // The group's choice: a hash of the IPv4 source address, modulo the
  // number of sockets. An index the group lacks falls back to the kernel's own.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + 12),
      BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x9E3779B1u),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, workers),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return workers > 0 && setsockopt(s, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

void EnlargeReceiveBuffer(Socket s) {
  // The system caps it (net.core.rmem_max) and doubles what it grants.
  const int bytes = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace StunServer

// Batches where the system has no recvmmsg: one call a datagram through the
// tools' socket layer. Sockets cannot share an address here, so the server
// runs a thread per socket instead of workers with sockets of their own.
#include "tools/stun-server/datagram_io.h"

#include <thread>

namespace StunServer {

struct CReceiveBatch::Native {};
struct CSendBatch::Native {};

CReceiveBatch::CReceiveBatch(std::size_t capacity) : m_buffers(capacity * kMaxRequest), m_received(capacity) {}
CReceiveBatch::~CReceiveBatch() = default;

int CReceiveBatch::Receive(Socket s, bool wantDestination, std::uint32_t boundAddress) {
  std::size_t got = 0;
  for (int errors = 0; got < m_received.size() && errors < 4;) {
    Received& r = m_received[got];
    r.bytes = &m_buffers[got * kMaxRequest];
    r.local = boundAddress;
    r.truncated = false;
    const long n = wantDestination ? StunKit::ReceiveWithDestination(s, r.bytes, kMaxRequest, r.from, r.local)
                                   : StunKit::ReceiveFrom(s, r.bytes, kMaxRequest, r.from);
    if (n == StunKit::kNothingWaiting) break;
    if (n < 0) {  // an ICMP error of an earlier answer
      ++errors;
      continue;
    }
    r.length = static_cast<std::size_t>(n);
    ++got;
  }
  return static_cast<int>(got);
}

CSendBatch::CSendBatch(std::size_t capacity)
    : m_capacity(capacity), m_buffers(capacity * kMaxAnswer), m_entries(capacity), m_refused(capacity) {}
CSendBatch::~CSendBatch() = default;

void CSendBatch::Commit(int from, const Endpoint& to, std::size_t length, std::uint32_t sourceAddress) {
  m_entries[m_count] = Entry{from, to, length, sourceAddress};
  ++m_count;
}

std::size_t CSendBatch::SendRun(Socket s, bool fromAddress, std::size_t first, std::size_t count, std::size_t* refused) {
  std::size_t failures = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    const Entry& e = m_entries[i];
    const std::uint8_t* bytes = &m_buffers[i * kMaxAnswer];
    const bool sent = fromAddress ? StunKit::SendFromAddress(s, bytes, e.length, e.to, e.source)
                                  : StunKit::SendTo(s, bytes, e.length, e.to);
    if (!sent) refused[failures++] = i;
  }
  return failures;
}

bool ShareAddress(Socket) { return false; }
bool CanShareAddresses() { return false; }
void EnlargeReceiveBuffer(Socket) {}
bool SteerBySourceAddress(Socket, unsigned) { return false; }

unsigned UsableCpus() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1u;
}

}  // namespace StunServer

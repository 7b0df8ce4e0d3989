// The server's datagrams in batches: recvmmsg and sendmmsg on Linux, one
// call a datagram elsewhere. Every buffer is made when the batch is, so a
// worker allocates nothing per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-server/answer_builder.h"

namespace StunServer {

using StunKit::Socket;

// Largest request read; a longer datagram is dropped unread.
constexpr std::size_t kMaxRequest = 2048;

struct Received {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  Endpoint from;
  std::uint32_t local = 0;  // the address it was sent to (host order)
  bool truncated = false;   // longer than kMaxRequest
};

class CReceiveBatch {
 public:
  explicit CReceiveBatch(std::size_t capacity);
  CReceiveBatch(const CReceiveBatch&) = delete;
  CReceiveBatch& operator=(const CReceiveBatch&) = delete;
  ~CReceiveBatch();

  // Reads what waits on s, up to the capacity, without waiting: the number of
  // datagrams (0 when none), or -1 when the socket itself failed (not for an
  // ICMP error of an earlier answer, which is passed over). local is each
  // datagram's destination: read from the datagram for a socket set up with
  // ReportDestination, otherwise boundAddress.
  int Receive(Socket s, bool wantDestination, std::uint32_t boundAddress);
  const Received& operator[](std::size_t i) const { return m_received[i]; }

 private:
  struct Native;
  std::vector<std::uint8_t> m_buffers;
  std::vector<Received> m_received;
  Native* m_native = nullptr;
};

class CSendBatch {
 public:
  explicit CSendBatch(std::size_t capacity);
  CSendBatch(const CSendBatch&) = delete;
  CSendBatch& operator=(const CSendBatch&) = delete;
  ~CSendBatch();

  // The buffer for the next datagram (kMaxAnswer bytes); Commit queues it.
  std::uint8_t* Next() { return &m_buffers[m_count * kMaxAnswer]; }
  void Commit(int from, const Endpoint& to, std::size_t length, std::uint32_t sourceAddress);
  bool Full() const { return m_count == m_capacity; }
  std::size_t Count() const { return m_count; }

  // Sends what is queued, in order, each from sockets[its from]: with
  // fromAddress, from the sourceAddress it was committed with (a socket
  // bound to 0.0.0.0). Returns how many the system refused; failed, when
  // given, is called with the index of each (0 … queued-1).
  template <class OnFailure>
  std::size_t Flush(const Socket* sockets, bool fromAddress, OnFailure failed);
  std::size_t Flush(const Socket* sockets, bool fromAddress) {
    return Flush(sockets, fromAddress, [](std::size_t) {});
  }
  const Endpoint& To(std::size_t i) const { return m_entries[i].to; }

 private:
  struct Entry {
    int from = 0;
    Endpoint to;
    std::size_t length = 0;
    std::uint32_t source = 0;
  };
  // Sends entries [first, first + count), all from one socket; the number the system refused.
  std::size_t SendRun(Socket s, bool fromAddress, std::size_t first, std::size_t count, std::size_t* refused);
  struct Native;
  std::size_t m_capacity;
  std::size_t m_count = 0;
  std::vector<std::uint8_t> m_buffers;
  std::vector<Entry> m_entries;
  std::vector<std::size_t> m_refused;
  Native* m_native = nullptr;
};

template <class OnFailure>
std::size_t CSendBatch::Flush(const Socket* sockets, bool fromAddress, OnFailure failed) {
  std::size_t refusedTotal = 0;
  // Runs of datagrams from one socket keep the order they were queued in.
  for (std::size_t first = 0; first < m_count;) {
    std::size_t last = first + 1;
    while (last < m_count && m_entries[last].from == m_entries[first].from) ++last;
    const std::size_t refused = SendRun(sockets[m_entries[first].from], fromAddress, first, last - first, m_refused.data());
    for (std::size_t i = 0; i < refused; ++i) failed(m_refused[i]);
    refusedTotal += refused;
    first = last;
  }
  m_count = 0;
  return refusedTotal;
}

// Lets several sockets bind the same address and port, the kernel spreading
// the clients over them (SO_REUSEPORT): false where the system cannot.
bool ShareAddress(Socket s);
// Has the kernel give every datagram from one source address to the same
// one of the workers sockets that share s's address (the worker-th socket
// bound there, counting from 0): each worker then sees all of an
// address's requests, so its rate limit is that address's. False where the
// system cannot; the kernel then spreads by address and port.
bool SteerBySourceAddress(Socket s, unsigned workers);
// Room for a burst of requests while the worker is busy: a closed-loop
// client that loses one waits for its timeout instead of the next answer.
void EnlargeReceiveBuffer(Socket s);
// Whether ShareAddress can work here at all.
bool CanShareAddresses();
// The CPUs this process may run on: the default number of workers.
unsigned UsableCpus();

}  // namespace StunServer

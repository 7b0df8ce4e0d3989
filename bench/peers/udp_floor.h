// The floor of a request: one 20-byte datagram to the server and its answer,
// on a plain blocking UDP socket, with nothing else around it.
#pragma once

#include <cstdint>
#include <vector>

namespace Suite {

struct CBookkeeping {
  long lockPairs = 0;
  long clockReads = 0;
  long heapCalls = 0;
  long threadLocals = 0;
  // From the driver's list, in that order; empty without one.
  static bool From(const std::vector<long>& counts, CBookkeeping& work);
};

class CUdpFloor {
 public:
  explicit CUdpFloor(std::uint16_t port);
  ~CUdpFloor();
  CUdpFloor(const CUdpFloor&) = delete;
  CUdpFloor& operator=(const CUdpFloor&) = delete;

  bool Ready() const { return m_socket >= 0; }
  // One request and its matching answer; false on a lost or foreign answer.
  bool RoundTrip();
  // The same exchange wrapped in the system calls a borrowed socket needs at
  // the least, with the library's arguments: the socket's identity (an
  // fstat, which also says it is a socket), non-blocking on, ICMP error
  // reports read and on, the send, a wait for readiness, the read, and both
  // modes put back: 9 calls. What a request costs by its design alone, with
  // no user-space work at all.
  bool RoundTripAsBorrowed();
  // The same with the two things by which the library's request still
  // differs from it: a 10th call (the socket's identity, once more after the
  // wait) and the thread's wake pair polled after the socket.
  bool RoundTripAsLibrary();
  // The same with as much bookkeeping as a request of the library counts,
  // half before the send and half after the answer: lock pairs, clock
  // readings, heap calls (each with its free) and thread-local lookups.
  bool RoundTripWithBookkeeping(const CBookkeeping& work);

 private:
  bool Borrowed(bool asLibrary, const CBookkeeping* work = nullptr);
  bool Exchange(const std::uint8_t* request, int wait);  // descriptors to poll first

  int m_socket = -1;
  int m_cancel = -1;      // a wake pair's read end that is never woken
  int m_cancelPeer = -1;
  std::uint16_t m_port;
  std::uint64_t m_sequence = 0;
};

// A UDP socket as a host would hand it to a request: IPv4, unbound, blocking.
int OpenHostSocket();

}  // namespace Suite

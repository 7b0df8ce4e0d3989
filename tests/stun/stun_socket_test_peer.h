// Access to the transaction's inner steps for tests only: CStunSocket
// declares this friend and the library never defines it.
#pragma once

#include <cstdint>

#include "stun/stun_socket.h"

namespace NQelClient {

struct CStunSocketTestPeer {
  using EWaitOutcome = CStunSocket::EWaitOutcome;

  // One wait for a datagram that gives up after waitMs.
  static int WaitForDatagram(CStunSocket& stun, Os::BYTE* buffer, std::uint32_t* size, EWaitOutcome* outcome,
                             std::uint32_t waitMs) {
    stun.m_deadline.Restart(waitMs);
    return stun.WaitForDatagram(buffer, size, outcome);
  }
};

}  // namespace NQelClient

// CStunSocket: one binding request on a UDP socket borrowed from the host.
// It sends the request on a fixed retransmission schedule, waits on the
// socket and the owner's cancel event together, takes the first complete
// answer with the request's transaction ID and hands the socket back in
// blocking mode.
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "runtime/byte_buffer.h"
#include "runtime/deadline.h"
#include "runtime/event.h"
#include "runtime/self_deleting.h"
#include "runtime/socket_container.h"
#include "runtime/strings.h"
#include "runtime/wait_set.h"
#include "stun/stun_message.h"
#include "stun/stun_schedule.h"

namespace NQelClient {

class CStunSocket : public KivRT::CSelfDeletingObject {
 public:
  static constexpr const std::uint32_t (&kAttemptWaits)[StunSchedule::kAttempts] = StunSchedule::kAttemptWaits;
  static constexpr std::uint32_t kAttempts = StunSchedule::kAttempts;
  // Receives one attempt may make: a few, and one more for each millisecond
  // of its wait, so that a flood costs CPU in proportion to the schedule, not
  // to the sender's rate. A wait that has used them all sleeps on the cancel
  // alone for the rest of its attempt.
  static constexpr std::uint32_t kReceivesPerWaitBase = 64;
  static constexpr std::uint32_t ReceiveBudget(std::uint32_t waitMs) noexcept { return kReceivesPerWaitBase + waitMs; }

  CStunSocket() noexcept;
  ~CStunSocket() override;

  // The owner's event; its signal ends a running wait. Never set or reset here.
  void SetCancelEvent(KivRT::CEvent* cancelEvent) noexcept {
    m_cancelEvent = cancelEvent;
    m_waitSet.Clear();
  }

  // Borrows the host's socket, selected for read readiness (and so
  // non-blocking). On failure the socket is as the host left it.
  [[nodiscard]] int Attach(Os::SOCKET socket) noexcept;
  // The whole request: outputs in host byte order; phrase (optional) gets the
  // server's reason phrase after an error answer.
  [[nodiscard]] int GetAddress(const Os::WCHAR* server, std::uint16_t port, std::uint32_t* address,
                               std::uint16_t* mappedPort, KivRT::CUnicodeString* phrase) noexcept;
  // Ends the event selection and restores blocking mode; lets go of the
  // socket, never closing it, whatever the two calls did.
  [[nodiscard]] int Detach() noexcept;

 private:
  friend struct CStunSocketTestPeer;

  static constexpr std::uint32_t kReceiveBufferSize = StunWire::kMaxDatagram;

  // Identifiers in the wait set; the smaller one wins a tie, so a pending
  // datagram is read before a cancel is seen.
  static constexpr std::uint32_t kWaitSocket = 1;
  static constexpr std::uint32_t kWaitCancel = 2;

  // Nothing: a receive that took nothing usable (an empty datagram, a
  // readiness that found none).
  enum class EWaitOutcome { None, Datagram, Nothing, Cancelled, DeadlinePassed };

  [[nodiscard]] int RunTransaction(const Os::WCHAR* server, std::uint16_t port, const KivRT::CByteBuffer* request,
                                   std::uint32_t* address, std::uint16_t* mappedPort,
                                   KivRT::CUnicodeString* phrase) noexcept;
  // The server's IPv4 address in host byte order; 0 on failure (with the
  // resolver's code) and for 0.0.0.0 (with 0).
  [[nodiscard]] std::uint32_t ResolveServer(const Os::WCHAR* server) noexcept;
  [[nodiscard]] int SendTo(const KivRT::CByteBuffer* request, std::uint32_t address, std::uint16_t port) noexcept;
  // Refuses a socket connected to another peer than the server, whose
  // answers the kernel would drop: WSAEISCONN, before anything is sent.
  [[nodiscard]] int CheckPeer(std::uint32_t address, std::uint16_t port) noexcept;
  // After a receive that was not the answer: the cancel and the attempt's
  // end come before the next one. True with the outcome set when either did.
  [[nodiscard]] bool CancelledOrOver(EWaitOutcome* outcome) noexcept;
  // The rest of an attempt whose receives are used up: the cancel alone.
  [[nodiscard]] int SleepOutAttempt(EWaitOutcome* outcome) noexcept;
  [[nodiscard]] int WaitForResponse(const KivRT::CByteBuffer* request, int* continueFlag, CStunMessage* result,
                                    std::uint32_t waitMs) noexcept;
  // One wait and at most one receive: a datagram from an IPv4 sender (an
  // IPv4-mapped one on a dual-stack socket counts), nothing usable, the
  // cancel or the end of the deadline.
  [[nodiscard]] int WaitForDatagram(Os::BYTE* buffer, std::uint32_t* size, EWaitOutcome* outcome) noexcept;

  KivRT::TSocket<KivRT::CSocketContainer> m_socket;
  KivRT::CEvent* m_cancelEvent = nullptr;
  KivRT::CDeadline m_deadline;
  // The socket and the cancel event, made into a set by the first wait of an
  // attachment and kept for the waits after it: the socket's event handle
  // stays the same while it is attached.
  KivRT::CWaitSet m_waitSet;
};

}  // namespace NQelClient

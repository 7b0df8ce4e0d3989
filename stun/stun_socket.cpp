#include "stun/stun_socket.h"

#include <cstring>

#include "platform/os_net.h"
#include "platform/os_random.h"
#include "qelclient.h"
#include "runtime/last_error.h"
#include "runtime/random.h"
#include "runtime/socket_address.h"
#include "runtime/wait_set.h"

namespace NQelClient {
namespace {

// An IPv4 sender, or on a dual-stack socket the IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) that stands for one.
bool IsIPv4Sender(const Os::SOCKADDR_STORAGE& from, int length) noexcept {
  if (from.ss_family == Os::WS_AF_INET) return true;
  if (from.ss_family != Os::WS_AF_INET6 || length < static_cast<int>(sizeof(Os::SOCKADDR_IN6))) return false;
  Os::SOCKADDR_IN6 in6;
  std::memcpy(&in6, &from, sizeof in6);
  static constexpr Os::BYTE kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(in6.sin6_address, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

}  // namespace

CStunSocket::CStunSocket() noexcept : m_deadline(Os::INFINITE, true) {}

CStunSocket::~CStunSocket() {
  // Lets go without closing and without touching the mode: the owner detaches.
  if (m_socket.GetSocket() == Os::INVALID_SOCKET) return;
  KivRT::CPreserveLastError keep;
  m_waitSet.Clear();
  m_socket.Attach(Os::INVALID_SOCKET, 0);
}

// The container takes the socket as borrowed and selects on its own event, so
// the event made with the container is the one the socket signals; a failed
// selection lets the socket go again, unclosed and in its own mode.
int CStunSocket::Attach(Os::SOCKET socket) noexcept {
  if (socket == Os::INVALID_SOCKET || m_socket.GetSocket() != Os::INVALID_SOCKET) return 0;
  m_waitSet.Clear();
  m_socket.Attach(socket, 1);
  Os::DWORD error = m_socket.GetIdentityError();
  // A stream would get the request written into the host's byte stream and
  // its bytes read as answers, a raw socket would send malformed packets:
  // only a datagram socket is touched at all.
  if (error == 0 && m_socket.GetSocketType() != Os::WS_SOCK_DGRAM) error = Os::WSAEPROTOTYPE;
  if (error != 0) {
    m_socket.Attach(Os::INVALID_SOCKET, 0);
    Os::SetLastError(error);
    return 0;
  }
  if (m_socket.SelectEvents(Os::FD_READ, 0)) return 1;
  KivRT::CPreserveLastError keep;
  m_socket.Attach(Os::INVALID_SOCKET, 0);
  return 0;
}

int CStunSocket::Detach() noexcept {
  if (m_socket.GetSocket() == Os::INVALID_SOCKET) return 0;
  if (m_socket.IsClosed()) {
    // Found gone during the call: its number may be another descriptor now,
    // so the hand-back touches nothing.
    m_waitSet.Clear();
    m_socket.Attach(Os::INVALID_SOCKET, 0);
    Os::SetLastError(Os::WSAENOTSOCK);
    return 0;
  }
  const Os::SOCKET socket = m_socket.GetSocket();
  const bool unselected = m_socket.SelectEvents(0, 0) != 0;
  Os::ULONG blocking = 0;
  const bool blocked = Os::ioctlsocket(socket, Os::WS_FIONBIO, &blocking) != Os::SOCKET_ERROR;
  {
    KivRT::CPreserveLastError keep;
    m_waitSet.Clear();
    m_socket.Attach(Os::INVALID_SOCKET, 0);
  }
  return unselected && blocked ? 1 : 0;
}

int CStunSocket::GetAddress(const Os::WCHAR* server, std::uint16_t port, std::uint32_t* address,
                            std::uint16_t* mappedPort, KivRT::CUnicodeString* phrase) noexcept {
  if (server == nullptr || address == nullptr || mappedPort == nullptr) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  *address = 0;
  *mappedPort = 0;
  CStunMessage request;
  request.SetType(StunWire::kBindingRequest);
  Os::BYTE id[StunWire::kTransactionIdSize];
  if (!KivRT::GenerateRandomBytes(id, sizeof id)) {
    Os::GUID guid;
    // The random source's reason stays the one the caller reads.
    KivRT::CPreserveLastError keep;
    if (Os::CoCreateGuid(&guid) < 0) return 0;
    static_assert(sizeof guid == sizeof id, "a GUID fills a transaction ID");
    std::memcpy(id, &guid, sizeof id);
  }
  request.SetTransactionId(id);
  KivRT::CByteBuffer encoded;
  if (!request.Encode(&encoded)) {
    Os::SetLastError(Os::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return RunTransaction(server, port, &encoded, address, mappedPort, phrase);
}

int CStunSocket::RunTransaction(const Os::WCHAR* server, std::uint16_t port, const KivRT::CByteBuffer* request,
                                std::uint32_t* address, std::uint16_t* mappedPort,
                                KivRT::CUnicodeString* phrase) noexcept {
  if (server == nullptr || request == nullptr || request->GetSize() == 0 || address == nullptr ||
      mappedPort == nullptr) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::uint32_t serverAddress = ResolveServer(server);
  if (serverAddress == 0) return 0;
  if (phrase != nullptr) phrase->Clear();
  if (!CheckPeer(serverAddress, port)) return 0;

  CStunMessage result;
  int continueFlag = 1;
  bool anySent = false;
  Os::DWORD sendError = 0;
  for (std::uint32_t attempt = 0; attempt < kAttempts && continueFlag; ++attempt) {
    // A failed send does not end the call: the attempt still waits its time.
    if (SendTo(request, serverAddress, port)) {
      anySent = true;
    } else {
      sendError = Os::GetLastError();
    }
    if (!WaitForResponse(request, &continueFlag, &result, kAttemptWaits[attempt])) return 0;
  }

  switch (result.GetType()) {
    case 0:
      // No request left the socket: its reason (a broadcast address without
      // SO_BROADCAST, say) is the cause, not a silent server.
      Os::SetLastError(anySent || sendError == 0 ? static_cast<Os::DWORD>(QELC_ERROR_NO_ANSWER) : sendError);
      return 0;
    case StunWire::kBindingResponse:
      return result.GetMappedAddress(address, mappedPort) ? 1 : 0;
    case StunWire::kBindingErrorResponse:
      // A phrase that cannot be copied is left out; the server's code is
      // still the reason the caller reads.
      if (phrase != nullptr) static_cast<void>(result.GetReasonPhrase(phrase));
      Os::SetLastError(QELC_ERROR_SERVER_BASE + result.GetErrorCode());
      return 0;
    default:
      Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
      return 0;
  }
}

std::uint32_t CStunSocket::ResolveServer(const Os::WCHAR* server) noexcept {
  KivRT::CSocketAddress resolved;
  if (!KivRT::ResolveAddress(&resolved, server, 0, false, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP, true, 0)) return 0;
  std::uint32_t address = 0;
  KivRT::CPreserveLastError keep;  // the lookup's code (0) is the caller's reason
  if (!resolved.GetIPv4(&address, nullptr)) return 0;
  return address;
}

int CStunSocket::SendTo(const KivRT::CByteBuffer* request, std::uint32_t address, std::uint16_t port) noexcept {
  if (request == nullptr || request->GetSize() == 0) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!m_socket.IsValid()) {
    Os::SetLastError(Os::WSAENOTSOCK);
    return 0;
  }
  Os::SOCKADDR_IN to{};
  to.sin_family = Os::WS_AF_INET;
  to.sin_port = Os::WS_htons(port);
  to.sin_address = Os::WS_htonl(address);
  const int sent = Os::sendto(m_socket.GetSocket(), reinterpret_cast<const char*>(request->GetData()),
                              static_cast<int>(request->GetSize()), 0, reinterpret_cast<const Os::SOCKADDR*>(&to),
                              sizeof to);
  if (sent == static_cast<int>(request->GetSize())) return 1;
  if (sent >= 0) Os::SetLastError(Os::WSAEMSGSIZE);  // a datagram goes whole or not at all
  return 0;
}

int CStunSocket::CheckPeer(std::uint32_t address, std::uint16_t port) noexcept {
  Os::SOCKADDR_STORAGE peer{};
  int length = sizeof peer;
  // Not connected (the usual case) or not asked: the sends will tell.
  if (Os::getpeername(m_socket.GetSocket(), reinterpret_cast<Os::SOCKADDR*>(&peer), &length) != 0) return 1;
  std::uint32_t peerAddress = 0;
  std::uint16_t peerPort = 0;
  if (peer.ss_family == Os::WS_AF_INET && length >= static_cast<int>(sizeof(Os::SOCKADDR_IN))) {
    Os::SOCKADDR_IN in;
    std::memcpy(&in, &peer, sizeof in);
    peerAddress = Os::WS_ntohl(in.sin_address);
    peerPort = Os::WS_ntohs(in.sin_port);
  } else if (IsIPv4Sender(peer, length) && peer.ss_family == Os::WS_AF_INET6) {
    Os::SOCKADDR_IN6 in6;
    std::memcpy(&in6, &peer, sizeof in6);
    for (int i = 12; i < 16; ++i) peerAddress = peerAddress << 8 | in6.sin6_address[i];
    peerPort = Os::WS_ntohs(in6.sin6_port);
  }
  if (peerAddress == address && peerPort == port) return 1;
  Os::SetLastError(Os::WSAEISCONN);
  return 0;
}

int CStunSocket::WaitForResponse(const KivRT::CByteBuffer* request, int* continueFlag, CStunMessage* result,
                                 std::uint32_t waitMs) noexcept {
  if (continueFlag == nullptr || result == nullptr || request == nullptr ||
      request->GetSize() < StunWire::kHeaderSize) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  *continueFlag = 1;
  m_deadline.Restart(waitMs);
  Os::BYTE buffer[kReceiveBufferSize];
  CStunMessage work;
  const std::uint32_t budget = ReceiveBudget(waitMs);
  for (std::uint32_t receives = 0;; ++receives) {
    work.Reset();
    std::uint32_t size = sizeof buffer;
    EWaitOutcome outcome = EWaitOutcome::None;
    // The first wait takes a datagram already there before it sees the
    // cancel; after that, neither a stream of datagrams nor empty readiness
    // can hold the attempt past its end or hide the cancel.
    const bool stopped = receives > 0 && CancelledOrOver(&outcome);
    if (!stopped && !(receives < budget ? WaitForDatagram(buffer, &size, &outcome) : SleepOutAttempt(&outcome))) {
      return 0;
    }
    switch (outcome) {
      case EWaitOutcome::Cancelled:
        Os::SetLastError(QELC_ERROR_INTERRUPTED);
        return 0;
      case EWaitOutcome::DeadlinePassed:
        return 1;
      case EWaitOutcome::Nothing:
        continue;
      case EWaitOutcome::Datagram:
        break;
      default:
        Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
        return 0;
    }
    // Anything that is not a complete answer to this request is dropped and
    // the same deadline goes on; the sender's address is not compared.
    if (size < StunWire::kHeaderSize ||
        std::memcmp(buffer + 4, request->GetData() + 4, StunWire::kTransactionIdSize) != 0) {
      continue;
    }
    bool complete = false;
    bool malformed = false;
    if (!work.Decode(buffer, size, &complete, &malformed) || !complete) continue;
    if (work.GetType() == StunWire::kBindingErrorResponse && work.GetErrorCode() == StunWire::kErrorUnknownAttribute) {
      // Never the answer: wait out this attempt, then send again.
      *continueFlag = 1;
      continue;
    }
    result->Swap(&work);
    *continueFlag = 0;
    return 1;
  }
}

bool CStunSocket::CancelledOrOver(EWaitOutcome* outcome) noexcept {
  Os::HANDLE cancel = nullptr;
  if (m_cancelEvent != nullptr && m_cancelEvent->GetHandle(&cancel) &&
      Os::WaitForSingleObject(cancel, 0) == Os::WAIT_OBJECT_0) {
    *outcome = EWaitOutcome::Cancelled;
    return true;
  }
  if (m_deadline.GetRemaining(Os::INFINITE) != 0) return false;
  *outcome = EWaitOutcome::DeadlinePassed;
  return true;
}

int CStunSocket::SleepOutAttempt(EWaitOutcome* outcome) noexcept {
  const Os::DWORD left = m_deadline.GetRemaining(Os::INFINITE);
  Os::HANDLE cancel = nullptr;
  if (m_cancelEvent == nullptr || !m_cancelEvent->GetHandle(&cancel)) {
    Os::Sleep(left);
    *outcome = EWaitOutcome::DeadlinePassed;
    return 1;
  }
  const Os::DWORD waited = Os::WaitForSingleObject(cancel, left);
  if (waited == Os::WAIT_OBJECT_0) {
    *outcome = EWaitOutcome::Cancelled;
  } else if (waited == Os::WAIT_TIMEOUT) {
    *outcome = EWaitOutcome::DeadlinePassed;
  } else {
    return 0;
  }
  return 1;
}

int CStunSocket::WaitForDatagram(Os::BYTE* buffer, std::uint32_t* size, EWaitOutcome* outcome) noexcept {
  if (buffer == nullptr || outcome == nullptr || size == nullptr || *size == 0) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!m_socket.IsValid()) {
    Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
    return 0;
  }
  if (m_waitSet.GetItemCount() == 0 &&
      (!m_waitSet.AddSocket(&m_socket, kWaitSocket) ||
       (m_cancelEvent != nullptr && !m_waitSet.AddEvent(m_cancelEvent, kWaitCancel)))) {
    KivRT::CPreserveLastError keep;  // the failed add's reason
    m_waitSet.Clear();
    return 0;
  }
  std::uint32_t ready = 0;
  if (!m_waitSet.Wait(&ready, m_deadline.GetRemaining(Os::INFINITE))) return 0;
  // The host may have closed its socket meanwhile and given the number to
  // another descriptor: whatever comes next (a receive, a send, the
  // hand-back) must not reach that one.
  if (!m_socket.IsSameSocket()) return 0;
  if (ready == kWaitCancel) {
    *outcome = EWaitOutcome::Cancelled;
    return 1;
  }
  if (ready == Os::WAIT_TIMEOUT) {
    *outcome = EWaitOutcome::DeadlinePassed;
    return 1;
  }
  if (ready != kWaitSocket) return 0;

  Os::SetLastError(0);
  Os::SOCKADDR_STORAGE from{};
  int fromLength = sizeof from;
  const int received = Os::recvfrom(m_socket.GetSocket(), reinterpret_cast<char*>(buffer), static_cast<int>(*size), 0,
                                    reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength);
  std::uint32_t count = 0;
  if (!m_socket.CheckTransferResult(received, &count)) return 0;
  if (count > 0) {
    if (!IsIPv4Sender(from, fromLength)) {
      Os::SetLastError(Os::WSAEAFNOSUPPORT);
      return 0;
    }
    *size = count;
    *outcome = EWaitOutcome::Datagram;
    return 1;
  }
  // Nothing taken: a network error (the ICMP answer to an earlier send, a
  // socket shut down for reading) ends the call with its code; an empty
  // datagram or a readiness that found nothing is dropped like any other
  // useless datagram.
  const Os::DWORD error = Os::GetLastError();
  if (error != 0 && error != Os::WSAEWOULDBLOCK) return 0;
  *outcome = EWaitOutcome::Nothing;
  return 1;
}

}  // namespace NQelClient

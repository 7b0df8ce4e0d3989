#include "runtime/socket_container.h"

#include <cstring>

namespace KivRT {

CSocketContainer::CSocketContainer() noexcept = default;

CSocketContainer::CSocketContainer(Os::SOCKET socket, std::uint32_t borrowed) noexcept
    : m_socket(socket),
      m_borrowed(borrowed),
      m_identityError(TakeIdentity(socket)),
      m_socketType(QuerySocketType(socket)) {}

CSocketContainer::~CSocketContainer() {
  CPreserveLastError keep;
  CSocketContainer::Close();
  m_event.Close();
}

std::int32_t CSocketContainer::QuerySocketType(Os::SOCKET socket) noexcept {
  if (socket == Os::INVALID_SOCKET) return 0;
  std::int32_t type = 0;
  int length = sizeof type;
  if (Os::getsockopt(socket, Os::WS_SOL_SOCKET, Os::WS_SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) {
    return 0;
  }
  return type;
}

Os::DWORD CSocketContainer::TakeIdentity(Os::SOCKET socket) noexcept {
  m_identity = {};
  if (socket == Os::INVALID_SOCKET) return Os::WSAENOTSOCK;
  if (Os::GetSocketIdentity(socket, &m_identity)) return 0;
  const Os::DWORD error = Os::GetLastError();
  return error != 0 ? error : Os::WSAENOTSOCK;
}

bool CSocketContainer::IsSameSocket() noexcept {
  if (m_socket == Os::INVALID_SOCKET || Os::Interlocked::Read(&m_detached) != 0) return true;
  Os::SOCKET_IDENTITY now{};
  if (m_identityError == 0 && Os::Interlocked::Read(&m_closed) == 0 && Os::GetSocketIdentity(m_socket, &now) &&
      Os::SameSocket(m_identity, now)) {
    return true;
  }
  // Marked closed, so that a later close, owned or not, leaves the number alone.
  Os::Interlocked::Exchange(&m_closed, 1);
  Os::SetLastError(Os::WSAENOTSOCK);
  return false;
}

int CSocketContainer::Create(int family, int type, int protocol) noexcept {
  const Os::SOCKET socket = Os::socket(family, type, protocol);
  if (socket == Os::INVALID_SOCKET) return 0;
  Attach(socket, 0);
  return 1;
}

void CSocketContainer::Close() noexcept {
  const Os::SOCKET socket = GetSocket();
  if (socket == Os::INVALID_SOCKET) return;
  if (Os::Interlocked::Read(&m_detached) != 0) return;
  // Only the call that flips the flag closes, even when two threads race.
  if (Os::Interlocked::CompareExchange(&m_closed, 1, 0) != 0) return;
  if (m_borrowed == 0) Os::closesocket(socket);
}

Os::SOCKET CSocketContainer::Detach() noexcept {
  Os::Interlocked::Exchange(&m_detached, 1);
  return GetSocket();
}

bool CSocketContainer::HasPendingData() noexcept {
  Os::ULONG pending = 0;
  return Os::ioctlsocket(GetSocket(), Os::WS_FIONREAD, &pending) == 0 && pending > 0;
}

bool CSocketContainer::IsValid() const noexcept {
#if defined(_WIN32)
  if (m_socket == 0) return false;
#endif
  // On POSIX descriptor 0 is a socket like any other (standard input may be
  // closed), so only INVALID_SOCKET means none.
  return m_socket != Os::INVALID_SOCKET && Os::Interlocked::Read(&m_detached) == 0 &&
         Os::Interlocked::Read(&m_closed) == 0 && m_socketType != 0;
}

bool CSocketContainer::SelectEvents(std::uint32_t eventMask, Os::BOOL manualReset) noexcept {
  m_selectedEvents = eventMask;
  if (!m_event.IsCreated() || (m_event.GetManualReset() != 0) != (manualReset != 0)) {
    // A failure leaves no event, which the next line turns into the result.
    static_cast<void>(m_event.Recreate(manualReset, Os::FALSE_, nullptr));
  }
  const Os::HANDLE event = GetEventHandle();
  if (event == nullptr) return false;
  return Os::WSAEventSelect(GetSocket(), event, static_cast<Os::LONG>(eventMask)) != Os::SOCKET_ERROR;
}

bool CSocketContainer::EnumNetworkEvents() noexcept {
  const Os::HANDLE event = GetEventHandle();
  if (event == nullptr) return false;
  return Os::WSAEnumNetworkEvents(GetSocket(), event, &m_networkEvents) == 0;
}

bool CSocketContainer::GetNetworkEventError() noexcept {
  const auto happened = static_cast<std::uint32_t>(m_networkEvents.lNetworkEvents);
  if (happened == 0) return false;
  for (int bit = 0; bit < Os::FD_MAX_EVENTS; ++bit) {
    const std::uint32_t mask = 1u << bit;
    if ((m_selectedEvents & mask) != 0 && (happened & mask) != 0 && m_networkEvents.iErrorCode[bit] != 0) {
      Os::SetLastError(static_cast<Os::DWORD>(m_networkEvents.iErrorCode[bit]));
      return true;
    }
  }
  return false;
}

Os::HANDLE CSocketContainer::GetEventHandle() const noexcept {
  Os::HANDLE handle = nullptr;
  return m_event.GetHandle(&handle) ? handle : nullptr;
}

void CSocketContainer::Attach(Os::SOCKET socket, std::uint32_t borrowed) noexcept {
  Close();
  m_socket = socket;
  m_borrowed = borrowed;
  m_identityError = TakeIdentity(socket);
  m_socketType = QuerySocketType(socket);
  Os::Interlocked::Exchange(&m_detached, 0);
  Os::Interlocked::Exchange(&m_closed, 0);
  m_selectedEvents = 0;
  m_event.Reset();
  std::memset(&m_networkEvents, 0, sizeof m_networkEvents);
}

void CSocketContainer::Swap(CSocketContainer* other) noexcept {
  if (other == nullptr || other == this) return;
  auto exchange = [](auto& a, auto& b) {
    auto t = a;
    a = b;
    b = t;
  };
  exchange(m_socket, other->m_socket);
  exchange(m_borrowed, other->m_borrowed);
  exchange(m_identity, other->m_identity);
  exchange(m_identityError, other->m_identityError);
  exchange(m_socketType, other->m_socketType);
  const Os::LONG detached = Os::Interlocked::Exchange(&m_detached, Os::Interlocked::Read(&other->m_detached));
  Os::Interlocked::Exchange(&other->m_detached, detached);
  const Os::LONG closed = Os::Interlocked::Exchange(&m_closed, Os::Interlocked::Read(&other->m_closed));
  Os::Interlocked::Exchange(&other->m_closed, closed);
  exchange(m_selectedEvents, other->m_selectedEvents);
  m_event.Swap(&other->m_event);
  exchange(m_networkEvents, other->m_networkEvents);
}

}  // namespace KivRT

// A socket together with the event object on which its network events are
// signalled. ISocketContainer is the interface, CSocketContainer holds the
// socket and the event, and TSocket<CSocketContainer> adds the stored error,
// the classification of transfer results and the socket's part in a wait.
#pragma once

#include <cstdint>

#include "platform/os_net.h"
#include "runtime/event.h"
#include "runtime/last_error.h"

namespace KivRT {

// Wider than one request's UDP socket needs: the runtime's socket for stream
// and datagram sockets alike, of which the transaction uses a few operations.
class ISocketContainer {
 public:
  [[nodiscard]] virtual int Create(int family, int type, int protocol) noexcept = 0;
  virtual void Close() noexcept = 0;
  [[nodiscard]] virtual Os::SOCKET Detach() noexcept = 0;
  virtual std::uint32_t GetSelectedEvents() const noexcept = 0;
  virtual bool HasPendingData() noexcept = 0;
  virtual bool IsValid() const noexcept = 0;
  virtual bool AcceptsEmptyResult() const noexcept = 0;
  virtual std::int32_t GetSocketType() const noexcept = 0;
  virtual Os::WSANETWORKEVENTS* GetNetworkEvents() noexcept = 0;
  [[nodiscard]] virtual bool SelectEvents(std::uint32_t eventMask, Os::BOOL manualReset) noexcept = 0;
  [[nodiscard]] virtual bool EnumNetworkEvents() noexcept = 0;
  virtual bool GetNetworkEventError() noexcept = 0;
  [[nodiscard]] virtual bool SignalEvent() noexcept = 0;
  virtual Os::HANDLE GetEventHandle() const noexcept = 0;
  virtual Os::SOCKET GetSocket() const noexcept = 0;
  virtual void Attach(Os::SOCKET socket, std::uint32_t borrowed) noexcept = 0;
  virtual ~ISocketContainer() = default;
};

class CSocketContainer : public ISocketContainer {
 public:
  CSocketContainer() noexcept;
  CSocketContainer(Os::SOCKET socket, std::uint32_t borrowed) noexcept;
  // Closes an owned socket; a borrowed or detached one survives.
  ~CSocketContainer() override;
  CSocketContainer(const CSocketContainer&) = delete;
  CSocketContainer& operator=(const CSocketContainer&) = delete;

  [[nodiscard]] int Create(int family, int type, int protocol) noexcept override;
  void Close() noexcept override;
  [[nodiscard]] Os::SOCKET Detach() noexcept override;
  std::uint32_t GetSelectedEvents() const noexcept override { return m_selectedEvents; }
  bool HasPendingData() noexcept override;
  bool IsValid() const noexcept override;
  bool AcceptsEmptyResult() const noexcept override { return true; }
  std::int32_t GetSocketType() const noexcept override { return m_socketType; }
  Os::WSANETWORKEVENTS* GetNetworkEvents() noexcept override { return &m_networkEvents; }
  [[nodiscard]] bool SelectEvents(std::uint32_t eventMask, Os::BOOL manualReset) noexcept override;
  [[nodiscard]] bool EnumNetworkEvents() noexcept override;
  bool GetNetworkEventError() noexcept override;
  [[nodiscard]] bool SignalEvent() noexcept override { return m_event.Set() != 0; }
  Os::HANDLE GetEventHandle() const noexcept override;
  Os::SOCKET GetSocket() const noexcept override { return m_socket; }
  void Attach(Os::SOCKET socket, std::uint32_t borrowed) noexcept override;

  // Exchanges everything but the virtual table; not atomic.
  void Swap(CSocketContainer* other) noexcept;

  std::uint32_t IsBorrowed() const noexcept { return m_borrowed; }

  // Why the socket's identity could not be taken when it was attached; 0
  // when it was.
  Os::DWORD GetIdentityError() const noexcept { return m_identityError; }
  // Whether the socket's number still is the socket attached (one cheap
  // query). A host that closed the socket under a call may have given the
  // number to another descriptor: the container then lets go for good, so
  // that nothing (no close, no selection, no mode change) touches the number
  // again. False with WSAENOTSOCK.
  [[nodiscard]] bool IsSameSocket() noexcept;

 private:
  static std::int32_t QuerySocketType(Os::SOCKET socket) noexcept;
  Os::DWORD TakeIdentity(Os::SOCKET socket) noexcept;

  Os::SOCKET m_socket = Os::INVALID_SOCKET;
  std::uint32_t m_borrowed = 0;
  // Taken before the type, so that the platform can answer the type of a
  // socket it has seen before from its identity.
  Os::SOCKET_IDENTITY m_identity = {};
  Os::DWORD m_identityError = 0;
  std::int32_t m_socketType = 0;
  mutable volatile Os::LONG m_detached = 0;
  mutable volatile Os::LONG m_closed = 0;
  std::uint32_t m_selectedEvents = 0;
  CEvent m_event;
  Os::WSANETWORKEVENTS m_networkEvents = {};
};

template <class TBase>
class TSocket : public TBase {
 public:
  TSocket() noexcept : m_storedError(static_cast<Os::LONG>(Os::WSAENOTSOCK)) {}
  TSocket(Os::SOCKET socket, std::uint32_t borrowed) noexcept : TBase(socket, borrowed) {}

  void Close() noexcept override {
    CPreserveLastError keep;
    TBase::Close();
    RecordError(Os::WSAENOTSOCK);
  }

  // As the base, and a socket found gone keeps WSAENOTSOCK as its error.
  [[nodiscard]] bool IsSameSocket() noexcept {
    if (TBase::IsSameSocket()) return true;
    RecordError(Os::WSAENOTSOCK);
    return false;
  }

  void Attach(Os::SOCKET socket, std::uint32_t borrowed) noexcept override {
    TBase::Attach(socket, borrowed);
    // Attaching nothing keeps the WSAENOTSOCK that closing the old socket left.
    if (socket != Os::INVALID_SOCKET) Os::Interlocked::Exchange(&m_storedError, 0);
  }

  // Exchanges the containers and their stored errors.
  void Swap(TSocket* other) noexcept {
    if (other == nullptr) return;
    TBase::Swap(other);
    const Os::LONG mine = Os::Interlocked::Exchange(&m_storedError, Os::Interlocked::Read(&other->m_storedError));
    Os::Interlocked::Exchange(&other->m_storedError, mine);
  }

  Os::DWORD GetStoredError() const noexcept { return static_cast<Os::DWORD>(Os::Interlocked::Read(&m_storedError)); }

  // Classifies a sendto/recvfrom result. True with a count of 0 means nothing
  // usable was transferred; the last-error value tells why (10035: nothing
  // yet; a lost-connection code: the peer is gone).
  [[nodiscard]] bool CheckTransferResult(int result, std::uint32_t* transferred) noexcept {
    if (transferred == nullptr) return false;
    if (result < 0) {
      const Os::DWORD error = Os::GetLastError();
      if (IsConnectionLost(error)) {
        if (this->GetSocketType() == Os::WS_SOCK_STREAM) RecordError(error);
        Os::SetLastError(error);
        *transferred = 0;
        return true;
      }
      if (error == Os::WSAEWOULDBLOCK) {
        *transferred = 0;
        return true;
      }
      return false;
    }
    if (result == 0) {
      if (!this->AcceptsEmptyResult()) return false;
      *transferred = 0;
      return true;
    }
    *transferred = static_cast<std::uint32_t>(result);
    return true;
  }

  // Before each wait: a stream socket with an error to report signals its own
  // event, so that the wait returns at once.
  [[nodiscard]] bool PrepareWait() noexcept {
    const Os::DWORD stored = GetStoredError();
    if (stored != 0) {
      Os::SetLastError(stored);
    } else if (this->GetSelectedEvents() != 0 && !this->GetNetworkEventError()) {
      return true;
    }
    if (this->GetSocketType() == Os::WS_SOCK_STREAM && !this->SignalEvent()) return false;
    return true;
  }

  // After the socket's event was signalled: true when the socket is ready,
  // false when the event fired without a network event.
  [[nodiscard]] bool FetchNetworkEvents() noexcept {
    if (GetStoredError() != 0) return true;
    if (this->EnumNetworkEvents()) return this->GetNetworkEvents()->lNetworkEvents != 0;
    const Os::DWORD error = Os::GetLastError();
    RecordError(error != 0 ? error : Os::ERROR_INTERNAL_ERROR);
    return true;
  }

 private:
  static bool IsConnectionLost(Os::DWORD error) noexcept {
    return error == Os::WSAENETRESET || error == Os::WSAECONNABORTED || error == Os::WSAECONNRESET ||
           error == Os::WSAESHUTDOWN || error == Os::WSAETIMEDOUT;
  }

  // Only the first error is kept.
  void RecordError(Os::DWORD error) noexcept {
    Os::Interlocked::CompareExchange(&m_storedError, static_cast<Os::LONG>(error), 0);
  }

  mutable volatile Os::LONG m_storedError = 0;
};

}  // namespace KivRT

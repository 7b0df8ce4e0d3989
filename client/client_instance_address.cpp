// The address request on an instance: one binding transaction on the
// caller's socket, built on this thread's stack, with no lock held while it
// resolves, sends or waits.
#include "client/client_instance.h"

#include "runtime/last_error.h"
#include "stun/stun_socket.h"

namespace NQelClient {

int CClientInstance::GetAddress(const Os::WCHAR* server, std::uint16_t port, Os::SOCKET socket,
                                std::uint32_t* address, std::uint16_t* mappedPort) noexcept {
  if (server == nullptr || address == nullptr || mappedPort == nullptr || socket == Os::INVALID_SOCKET) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  {
    KivRT::CCriticalSectionLock lock;
    if (!lock.Acquire(&m_cs) || m_initialized == 0) {
      Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
      return 0;
    }
    m_errorPhrase.Clear();
  }

  CStunSocket transaction;
  transaction.SetCancelEvent(&m_cancelEvent);
  if (!transaction.Attach(socket)) return 0;

  KivRT::CUnicodeString phrase;
  const int result = transaction.GetAddress(server, port, address, mappedPort, &phrase);
  const Os::DWORD reason = Os::GetLastError();
  if (!result) {
    // The last request to fail leaves its phrase, or none, for the host.
    KivRT::CCriticalSectionLock lock;
    if (lock.Acquire(&m_cs)) m_errorPhrase.Swap(&phrase);
  }
  const int handedBack = transaction.Detach();
  // The transaction's reason is what the host reads, whatever the hand-back did.
  if (Os::GetLastError() != reason) Os::SetLastError(reason);
  return result && handedBack ? 1 : 0;
}

}  // namespace NQelClient

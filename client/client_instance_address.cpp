// The address request on an instance: argument checks, the initialised check
// under the lock, and clearing the stored phrase before the request runs.
#include "client/client_instance.h"

namespace NQelClient {

int CClientInstance::GetAddress(const Os::WCHAR* server, std::uint16_t port, Os::SOCKET socket,
                                std::uint32_t* address, std::uint16_t* mappedPort) noexcept {
  static_cast<void>(port);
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
  // No binding transaction exists yet: the request meets a result it has no
  // other code for.
  Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
  return 0;
}

}  // namespace NQelClient

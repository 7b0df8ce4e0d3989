// CClientInstance: what a handle stands for. It outlives single requests and
// carries the instance's lock, the one-time initialised flag, the cancel event
// that QELC_Shutdown sets, and the reason phrase of the last server error.
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "runtime/critical_section.h"
#include "runtime/event.h"
#include "runtime/self_deleting.h"
#include "runtime/strings.h"

namespace NQelClient {

class CClientInstance : public KivRT::CSelfDeletingObject {
 public:
  explicit CClientInstance(std::uint64_t handle) noexcept;
  ~CClientInstance() override;

  [[nodiscard]] bool Init() noexcept;
  [[nodiscard]] bool Shutdown() noexcept;
  [[nodiscard]] int GetAddress(const Os::WCHAR* server, std::uint16_t port, Os::SOCKET socket, std::uint32_t* address,
                               std::uint16_t* mappedPort) noexcept;
  // The phrase's size in bytes, terminator included, is reported through size.
  [[nodiscard]] int GetServerErrorPhrase(Os::WCHAR* buffer, std::uint32_t* size) noexcept;

  std::uint64_t GetHandle() const noexcept { return m_handle; }

 private:
  friend struct CClientInstanceTestPeer;

  KivRT::CGuardedCriticalSection m_cs;
  const std::uint64_t m_handle;
  std::uint32_t m_initialized = 0;      // guarded by m_cs
  KivRT::CEvent m_cancelEvent;          // set under m_cs, never reset
  KivRT::CUnicodeString m_errorPhrase;  // guarded by m_cs
};

}  // namespace NQelClient

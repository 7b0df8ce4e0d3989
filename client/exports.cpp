// The exported functions. Each checks only what it alone can check, finds the
// instance for the handle with a counted reference, runs the instance's
// operation and lets go of it again. The handle is looked up before any other
// argument is looked at, and an unknown handle sets no last-error value.
#include "qelclient.h"

#include <cstddef>
#include <type_traits>

#include "client/dispatcher.h"

static_assert(std::is_same_v<QELC_WCHAR, Os::WCHAR>, "wide text type of the interface");
static_assert(std::is_same_v<QELC_SOCKET, Os::SOCKET>, "socket type of the interface");
static_assert(QELC_INVALID_SOCKET == Os::INVALID_SOCKET, "invalid socket value");

// Every code of the public list that is a Windows one is the platform's code
// of that name, so the two lists cannot drift apart; the library's own codes
// (bit 29) have no counterpart.
constexpr bool TiedToPlatform(const char* name, std::uint32_t value) {
  constexpr std::size_t kPrefix = sizeof "QELC_" - 1;
  return (value & 0x20000000u) != 0 || Os::IsNamedError(name + kPrefix, value);
}
#define QELC_TIED_TO_PLATFORM_(name, value, meaning) \
  static_assert(TiedToPlatform(#name, value), #name " is not the platform's code of that name");
QELC_RESULT_CODES(QELC_TIED_TO_PLATFORM_)
#undef QELC_TIED_TO_PLATFORM_

namespace {

using NQelClient::CClientReference;
using NQelClient::GetClientDispatcher;

constexpr std::uint32_t kInterfaceVersion = QELC_INTERFACE_VERSION;

// The reference is dropped when the caller's frame ends, after the operation;
// the destruction it may cause keeps the last-error value.
bool Find(std::uint64_t handle, CClientReference* reference) noexcept {
  return GetClientDispatcher().FindClient(handle, reference);
}

}  // namespace

extern "C" {

QELC_API int QELC_CALL QELC_Init(uint32_t version, uint64_t* handle) {
  if (handle == nullptr || version != kInterfaceVersion) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::uint64_t created = GetClientDispatcher().CreateClient();
  if (created == 0) return 0;
  *handle = created;
  return 1;
}

QELC_API int QELC_CALL QELC_Shutdown(uint64_t handle) {
  CClientReference instance;
  if (!Find(handle, &instance)) return 0;
  return instance->Shutdown() ? 1 : 0;
}

QELC_API int QELC_CALL QELC_Free(uint64_t handle) { return GetClientDispatcher().FreeClient(handle) ? 1 : 0; }

QELC_API int QELC_CALL QELC_GetAddress(uint64_t handle, const QELC_WCHAR* server, uint16_t port, QELC_SOCKET sock,
                                       uint32_t* address, uint16_t* mappedPort) {
  CClientReference instance;
  if (!Find(handle, &instance)) return 0;
  return instance->GetAddress(server, port, sock, address, mappedPort) != 0 ? 1 : 0;
}

QELC_API int QELC_CALL QELC_GetServerErrorPhrase(uint64_t handle, QELC_WCHAR* buffer, uint32_t* size) {
  CClientReference instance;
  if (!Find(handle, &instance)) return 0;
  return instance->GetServerErrorPhrase(buffer, size) != 0 ? 1 : 0;
}

}  // extern "C"

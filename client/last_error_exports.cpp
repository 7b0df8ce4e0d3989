// POSIX has no per-thread Windows last-error value, so the library exports
// access to its own.
#include "qelclient.h"

#include "platform/os.h"

#if !defined(_WIN32)
extern "C" {

QELC_API uint32_t QELC_CALL QELC_GetLastError(void) { return Os::GetLastError(); }

QELC_API void QELC_CALL QELC_SetLastError(uint32_t error) { Os::SetLastError(error); }

}  // extern "C"
#endif

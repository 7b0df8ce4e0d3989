/* A C host linked against the shipped library through its import library or
 * SONAME: the header's declarations, calling convention and types must match
 * what the library exports. */
#include "qelclient.h"

#include <stdio.h>

#if defined(_WIN32)
#include <windows.h>
#endif

int main(void) {
  uint64_t handle = 0;
  uint32_t size = 7;
  if (QELC_Init(QELC_INTERFACE_VERSION - 1, &handle) != 0) return 1;
#if defined(_WIN32)
  if (GetLastError() != QELC_ERROR_INVALID_PARAMETER) return 2;
#else
  if (QELC_GetLastError() != QELC_ERROR_INVALID_PARAMETER) return 2;
  QELC_SetLastError(5);
  if (QELC_GetLastError() != 5) return 3;
#endif
  if (QELC_Init(QELC_INTERFACE_VERSION, &handle) != 1 || handle != 1) return 4;
  if (QELC_GetServerErrorPhrase(handle, NULL, &size) != 1 || size != 0) return 5;
  if (QELC_Shutdown(handle) != 1) return 6;
  if (QELC_Free(handle) != 1 || QELC_Free(handle) != 0) return 7;
  puts("linked host: passed");
  return 0;
}

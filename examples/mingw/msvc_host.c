/* Links against QELClient.lib, the import library in MSVC's own format, with
 * no C runtime: it proves that an MSVC-style link resolves all five exports
 * by name and that the calls reach the DLL with the right convention.
 * Exit status 0 when every call gave the expected result. */
#include <qelclient.h>

int entry(void) {
  static const QELC_WCHAR server[] = {'x', 0};
  uint64_t client = 0;
  uint32_t size = 7, address = 1;
  uint16_t port = 1;
  if (QELC_Init(QELC_INTERFACE_VERSION, &client) != 1 || client == 0) return 1;
  if (QELC_GetServerErrorPhrase(client, 0, &size) != 1 || size != 0) return 2;
  if (QELC_GetAddress(client, server, 3478, QELC_INVALID_SOCKET, &address, &port) != 0) return 3;
  if (QELC_Shutdown(client) != 1) return 4;
  if (QELC_Free(client) != 1 || QELC_Free(client) != 0) return 5;
  return 0;
}

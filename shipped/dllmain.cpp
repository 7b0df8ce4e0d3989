// The DLL's entry routine. Static initialisation (load_order.cpp) has run
// when it is called for process attach, and the clean-ups run after it
// returns for process detach; it has nothing of its own to build or release.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  // The library keeps no per-thread state and wants no thread notifications.
  if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(module);
  return TRUE;
}

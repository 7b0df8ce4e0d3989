// A file of its own: <windows.h>'s macros stay out of the tests.
#include "support/wine_host.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace TestSupport {

bool RunningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace TestSupport

// What the Windows hosts of the shipped library share: the library's path in
// the form LoadLibrary takes, and what the process heap holds.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace LifetimeHost {

// Wine runs us with Unix paths in argv; its Z: drive maps the root.
inline std::string NativePath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Bytes in use on the process heap, where the library allocates its objects.
inline std::size_t HeapBytesInUse() {
  HANDLE heap = ::GetProcessHeap();
  std::size_t bytes = 0;
  if (!::HeapLock(heap)) return 0;
  PROCESS_HEAP_ENTRY entry{};
  while (::HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
  }
  ::HeapUnlock(heap);
  return bytes;
}

}  // namespace LifetimeHost

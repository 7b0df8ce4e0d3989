#include "platform/addrinfo_list.h"

#include <cstdlib>
#include <cstring>

namespace Os::AddrInfoList {

ADDRINFOA* NewEntry(int flags, int family, int socketType, int protocol, const void* address,
                    std::size_t addressLength, const char* canonicalName) noexcept {
  const std::size_t nameLength = canonicalName != nullptr ? std::strlen(canonicalName) + 1 : 0;
  const std::size_t addressOffset = (sizeof(ADDRINFOA) + 7) & ~std::size_t{7};
  // A system address never exceeds the storage size; a longer claimed length
  // (only a test's canned list has one) keeps its value but not its bytes.
  std::size_t stored = address != nullptr ? addressLength : 0;
  if (stored > sizeof(SOCKADDR_STORAGE)) stored = sizeof(SOCKADDR_STORAGE);
  auto* block = static_cast<unsigned char*>(std::calloc(1, addressOffset + stored + nameLength));
  if (block == nullptr) return nullptr;
  auto* entry = reinterpret_cast<ADDRINFOA*>(block);
  entry->ai_flags = flags;
  entry->ai_family = family;
  entry->ai_socktype = socketType;
  entry->ai_protocol = protocol;
  entry->ai_addrlen = addressLength;
  if (address != nullptr) {
    entry->ai_addr = reinterpret_cast<SOCKADDR*>(block + addressOffset);
    std::memcpy(entry->ai_addr, address, stored);
  }
  if (canonicalName != nullptr) {
    entry->ai_canonname = reinterpret_cast<char*>(block + addressOffset + stored);
    std::memcpy(entry->ai_canonname, canonicalName, nameLength);
  }
  return entry;
}

ADDRINFOA* Copy(const ADDRINFOA* list) noexcept {
  ADDRINFOA* head = nullptr;
  ADDRINFOA** tail = &head;
  for (const ADDRINFOA* p = list; p != nullptr; p = p->ai_next) {
    ADDRINFOA* entry = NewEntry(p->ai_flags, p->ai_family, p->ai_socktype, p->ai_protocol, p->ai_addr,
                                p->ai_addrlen, p->ai_canonname);
    if (entry == nullptr) {
      Free(head);
      return nullptr;
    }
    *tail = entry;
    tail = &entry->ai_next;
  }
  return head;
}

void Free(ADDRINFOA* list) noexcept {
  while (list != nullptr) {
    ADDRINFOA* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

int FromInjection(const Seam::Injection& injection, ADDRINFOA** result) noexcept {
#if !defined(QELC_SEAMS)
  return Seam::Fail<int>(injection);  // never reached: the shipped layer intercepts nothing
#else
  if (injection.error != 0 || injection.result == 0 || result == nullptr) return Seam::Fail<int>(injection);
  *result = Copy(reinterpret_cast<const ADDRINFOA*>(injection.result));
  const DWORD error = *result != nullptr ? 0 : WSA_NOT_ENOUGH_MEMORY;
  SetLastError(error);
  return static_cast<int>(error);
#endif
}

}  // namespace Os::AddrInfoList

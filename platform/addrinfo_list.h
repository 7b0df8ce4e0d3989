// getaddrinfo results as the platform layer hands them out: one heap block
// per entry (node, address and canonical name together), freed by
// Os::freeaddrinfo on every target. Used by both backends.
#pragma once

#include "platform/os_net.h"
#include "platform/seam.h"

namespace Os::AddrInfoList {

// A new entry with copies of the address and the name (either may be null);
// null when the allocation fails.
ADDRINFOA* NewEntry(int flags, int family, int socketType, int protocol, const void* address,
                    std::size_t addressLength, const char* canonicalName) noexcept;

// A copy of a whole list; null for an empty list or a failed allocation.
ADDRINFOA* Copy(const ADDRINFOA* list) noexcept;

void Free(ADDRINFOA* list) noexcept;

// What an intercepted getaddrinfo returns: a copy of the canned list an
// injection with error 0 and a nonzero result points to, else the failure.
int FromInjection(const Seam::Injection& injection, ADDRINFOA** result) noexcept;

}  // namespace Os::AddrInfoList

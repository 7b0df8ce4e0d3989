// Small owning types of the POSIX backend: what they hold is released on
// every way out of a scope, so that no failure path frees by hand.
#pragma once

#include <netdb.h>
#include <unistd.h>

#include "platform/addrinfo_list.h"

namespace Os::PosixOwned {

// A descriptor, closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const noexcept { return m_fd; }

 private:
  int m_fd;
};

// The system resolver's list.
class SystemAddrInfo {
 public:
  SystemAddrInfo() noexcept = default;
  ~SystemAddrInfo() {
    if (m_list != nullptr) ::freeaddrinfo(m_list);
  }
  SystemAddrInfo(const SystemAddrInfo&) = delete;
  SystemAddrInfo& operator=(const SystemAddrInfo&) = delete;
  addrinfo** Out() noexcept { return &m_list; }
  const addrinfo* Get() const noexcept { return m_list; }

 private:
  addrinfo* m_list = nullptr;
};

// A list in our layout being built, freed unless it is handed out.
class AddrInfoChain {
 public:
  AddrInfoChain() noexcept = default;
  ~AddrInfoChain() { AddrInfoList::Free(m_head); }
  AddrInfoChain(const AddrInfoChain&) = delete;
  AddrInfoChain& operator=(const AddrInfoChain&) = delete;
  void Append(ADDRINFOA* entry) noexcept {
    *m_tail = entry;
    m_tail = &entry->ai_next;
  }
  bool Empty() const noexcept { return m_head == nullptr; }
  ADDRINFOA* Release() noexcept {
    ADDRINFOA* head = m_head;
    m_head = nullptr;
    m_tail = &m_head;
    return head;
  }

 private:
  ADDRINFOA* m_head = nullptr;
  ADDRINFOA** m_tail = &m_head;
};

}  // namespace Os::PosixOwned

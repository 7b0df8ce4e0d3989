// CSocketAddress: a heap copy of one socket address in the Windows layout;
// CSocketAddressList and the resolver that fills it with getaddrinfo.
#pragma once

#include <cstdint>

#include "platform/os_net.h"
#include "runtime/byte_buffer.h"
#include "runtime/heap_object.h"
#include "runtime/intrusive_list.h"
#include "runtime/strings.h"

namespace KivRT {

class CSocketAddress : public CByteBuffer {
 public:
  // Fails for a missing address or one shorter than 16 bytes; the old
  // contents stay on any failure.
  [[nodiscard]] int SetSockaddr(const void* address, std::uint32_t length) noexcept;
  // Address and port in host order.
  [[nodiscard]] int SetIPv4(std::uint32_t address, std::uint16_t port) noexcept;
  // Exactly 16 address bytes; port in host order.
  [[nodiscard]] int SetIPv6(const CByteBuffer& address, std::uint16_t port) noexcept;

  bool IsSet() const noexcept { return GetData() != nullptr && GetSize() != 0; }
  int GetFamily() const noexcept;
  // Outputs in host order, each optional; fails unless an AF_INET address is held.
  [[nodiscard]] int GetIPv4(std::uint32_t* address, std::uint16_t* port) const noexcept;

  // Numeric host text; the port (host order) to the optional output.
  [[nodiscard]] int ToText(CAnsiString* text, std::uint16_t* port) const noexcept;
  [[nodiscard]] int ToWideText(CUnicodeString* text, std::uint16_t* port) const noexcept;

  void Exchange(CSocketAddress& other) noexcept { Swap(other); }

  const Os::SOCKADDR* GetSockaddr() const noexcept { return reinterpret_cast<const Os::SOCKADDR*>(GetData()); }
  int GetLength() const noexcept { return static_cast<int>(GetSize()); }
};

class CSocketAddressList {
 public:
  CSocketAddressList() noexcept = default;
  ~CSocketAddressList() { Clear(); }
  CSocketAddressList(const CSocketAddressList&) = delete;
  CSocketAddressList& operator=(const CSocketAddressList&) = delete;

  // A node taken into the list by Append.
  struct CNode : CListLink, CHeapObject {
    CSocketAddress m_address;
  };

  [[nodiscard]] static CNode* NewNode() noexcept { return new (std::nothrow) CNode; }
  void Append(CNode* node) noexcept;
  void Clear() noexcept;
  void Swap(CSocketAddressList& other) noexcept;

  std::uint32_t GetCount() const noexcept { return m_count; }
  // Null when empty / past the end.
  CSocketAddress* GetFirst() const noexcept;
  const CNode* FirstNode() const noexcept;
  const CNode* NextNode(const CNode* node) const noexcept;

 private:
  CIntrusiveList m_entries;
  std::uint32_t m_count = 0;
};

// Nonzero when at least one address was found; failures leave getaddrinfo's
// code as the last-error value. With ipv6First the IPv6 addresses come first,
// then the IPv4 ones.
[[nodiscard]] int ResolveAddressList(CSocketAddressList* list, const Os::WCHAR* host, std::uint32_t port,
                                     bool ipv6First, int socketType, int protocol, int flags) noexcept;

// One address: the first of several when firstOfSeveral, else the name must
// be unique.
[[nodiscard]] int ResolveAddress(CSocketAddress* address, const Os::WCHAR* host, std::uint32_t port, bool ipv6First,
                                 int socketType, int protocol, bool firstOfSeveral, int flags) noexcept;

}  // namespace KivRT

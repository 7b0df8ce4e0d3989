#include "runtime/socket_address.h"

#include <cstddef>
#include <cstring>

#include "platform/os_version.h"
#include "runtime/format.h"

namespace KivRT {
namespace {

constexpr std::uint32_t kSockaddrInSize = sizeof(Os::SOCKADDR_IN);
constexpr std::size_t kIPv6AddressOffset = offsetof(Os::SOCKADDR_IN6, sin6_address);

// Windows Vista (6.0) or later; older systems cannot print IPv6 addresses,
// and the library still loads on them, so their text is built here.
bool IsVistaOrLater() noexcept {
  Os::OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 0;
  version.wServicePackMajor = 0;
  Os::ULONGLONG conditions = 0;
  conditions = Os::VerSetConditionMask(conditions, Os::VER_MAJORVERSION, Os::VER_GREATER_EQUAL);
  conditions = Os::VerSetConditionMask(conditions, Os::VER_MINORVERSION, Os::VER_GREATER_EQUAL);
  conditions = Os::VerSetConditionMask(conditions, Os::VER_SERVICEPACKMAJOR, Os::VER_GREATER_EQUAL);
  return Os::VerifyVersionInfoW(&version, Os::VER_MAJORVERSION | Os::VER_MINORVERSION | Os::VER_SERVICEPACKMAJOR,
                                conditions) != 0;
}

// One getaddrinfo call; each address goes to take(address, length), which
// fails the query when it cannot keep it.
template <class F>
bool Query(const char* host, const char* service, const Os::ADDRINFOA& hints, F&& take) noexcept {
  Os::ADDRINFOA* results = nullptr;
  const int code = Os::getaddrinfo(host, service, &hints, &results);
  Os::SetLastError(static_cast<Os::DWORD>(code));
  if (code != 0) return false;
  bool ok = true;
  for (const Os::ADDRINFOA* p = results; p != nullptr && ok; p = p->ai_next) {
    // An entry we cannot use fails the whole query.
    if (p->ai_addr == nullptr || p->ai_addrlen == 0 || p->ai_addrlen >= 0xFFFFFFFFu ||
        !take(p->ai_addr, static_cast<std::uint32_t>(p->ai_addrlen))) {
      if (Os::GetLastError() == 0) Os::SetLastError(Os::WSANO_DATA);
      ok = false;
    }
  }
  Os::freeaddrinfo(results);
  return ok;
}

// The queries of one resolution: the IPv6 addresses first when asked for,
// then the IPv4 ones. True when any query succeeded.
template <class F>
bool Resolve(const Os::WCHAR* host, std::uint32_t port, bool ipv6First, int socketType, int protocol, int flags,
             F&& take) noexcept {
  CAnsiString narrowHost;
  if (!narrowHost.AssignWide(host)) return false;
  char service[16];
  if (FormatBounded(service, sizeof service, "%u", port) <= 0) return false;
  Os::ADDRINFOA hints = {};
  hints.ai_flags = flags;
  hints.ai_socktype = socketType;
  hints.ai_protocol = protocol;
  bool anySucceeded = false;
  if (ipv6First) {
    hints.ai_family = Os::WS_AF_INET6;
    anySucceeded = Query(narrowHost.GetString(), service, hints, take);
  }
  hints.ai_family = Os::WS_AF_INET;
  return Query(narrowHost.GetString(), service, hints, take) || anySucceeded;
}

}  // namespace

int CSocketAddress::SetSockaddr(const void* address, std::uint32_t length) noexcept {
  if (address == nullptr || length < kSockaddrInSize) return 0;
  CByteBuffer copy;
  if (!copy.Assign(address, length)) return 0;
  Swap(copy);  // the old block goes with the local buffer
  return 1;
}

int CSocketAddress::SetIPv4(std::uint32_t address, std::uint16_t port) noexcept {
  Os::SOCKADDR_IN in = {};
  in.sin_family = Os::WS_AF_INET;
  in.sin_port = Os::WS_htons(port);
  in.sin_address = Os::WS_htonl(address);
  return SetSockaddr(&in, sizeof in);
}

int CSocketAddress::SetIPv6(const CByteBuffer& address, std::uint16_t port) noexcept {
  if (address.GetSize() != 16 || address.GetData() == nullptr) return 0;
  Os::SOCKADDR_IN6 in6 = {};
  in6.sin6_family = Os::WS_AF_INET6;
  in6.sin6_port = Os::WS_htons(port);
  std::memcpy(in6.sin6_address, address.GetData(), 16);
  return SetSockaddr(&in6, sizeof in6);
}

int CSocketAddress::GetFamily() const noexcept {
  if (GetData() == nullptr || GetSize() < sizeof(Os::WORD)) return 0;
  Os::WORD family;
  std::memcpy(&family, GetData(), sizeof family);
  return family;
}

int CSocketAddress::GetIPv4(std::uint32_t* address, std::uint16_t* port) const noexcept {
  if (!IsSet() || GetFamily() != Os::WS_AF_INET || GetSize() < kSockaddrInSize) return 0;
  Os::SOCKADDR_IN in;
  std::memcpy(&in, GetData(), sizeof in);
  if (address != nullptr) *address = Os::WS_ntohl(in.sin_address);
  if (port != nullptr) *port = Os::WS_ntohs(in.sin_port);
  return 1;
}

int CSocketAddress::ToText(CAnsiString* text, std::uint16_t* port) const noexcept {
  // A block shorter than any address (filled through the byte-buffer
  // operations) has no port field to read.
  if (text == nullptr || !IsSet() || GetSize() < kSockaddrInSize) return 0;
  if (port != nullptr) {
    Os::WORD networkPort;
    std::memcpy(&networkPort, GetData() + sizeof(Os::WORD), sizeof networkPort);
    *port = Os::WS_ntohs(networkPort);
  }
  char host[Os::WS_NI_MAXHOST] = {};
  if (Os::getnameinfo(GetSockaddr(), GetLength(), host, sizeof host, nullptr, 0, Os::WS_NI_NUMERICHOST) == 0) {
    return text->Assign(host);
  }
  // Only the IPv6 text of systems before Vista is built here; it needs the
  // whole address, which a short block does not have.
  if (GetFamily() != Os::WS_AF_INET6 || GetSize() < kIPv6AddressOffset + 16 || IsVistaOrLater()) return 0;
  const Os::BYTE* b = GetData() + kIPv6AddressOffset;
  return AssignFormat<65>(*text, "%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X", b[0],
                          b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                          b[15]);
}

int CSocketAddress::ToWideText(CUnicodeString* text, std::uint16_t* port) const noexcept {
  if (text == nullptr) return 0;
  CAnsiString narrow;
  if (!ToText(&narrow, port)) return 0;
  return text->AssignMultiByte(narrow.GetString());
}

void CSocketAddressList::Append(CNode* node) noexcept {
  if (node == nullptr) return;
  m_entries.Append(node);
  ++m_count;
}

void CSocketAddressList::Clear() noexcept {
  while (CListLink* link = m_entries.PopFront()) delete static_cast<CNode*>(link);
  m_count = 0;
}

void CSocketAddressList::Swap(CSocketAddressList& other) noexcept {
  m_entries.Swap(&other.m_entries);
  const std::uint32_t count = m_count;
  m_count = other.m_count;
  other.m_count = count;
}

CSocketAddress* CSocketAddressList::GetFirst() const noexcept {
  CListLink* link = m_entries.First();
  return link != nullptr ? &static_cast<CNode*>(link)->m_address : nullptr;
}

const CSocketAddressList::CNode* CSocketAddressList::FirstNode() const noexcept {
  return static_cast<const CNode*>(m_entries.First());
}

const CSocketAddressList::CNode* CSocketAddressList::NextNode(const CNode* node) const noexcept {
  return node != nullptr ? static_cast<const CNode*>(m_entries.Next(node)) : nullptr;
}

int ResolveAddressList(CSocketAddressList* list, const Os::WCHAR* host, std::uint32_t port, bool ipv6First,
                       int socketType, int protocol, int flags) noexcept {
  if (list == nullptr || host == nullptr) return 0;
  CSocketAddressList found;
  auto append = [&found](const Os::SOCKADDR* address, std::uint32_t length) noexcept {
    CSocketAddressList::CNode* node = CSocketAddressList::NewNode();
    if (node == nullptr) {
      Os::SetLastError(Os::ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    // A failed node is not kept, so the list never holds an empty address.
    if (!node->m_address.SetSockaddr(address, length)) {
      delete node;
      return false;
    }
    found.Append(node);
    return true;
  };
  if (!Resolve(host, port, ipv6First, socketType, protocol, flags, append) || found.GetCount() == 0) return 0;
  found.Swap(*list);  // the caller's old entries are freed with the local list
  return 1;
}

// The same resolution as the list's, keeping only the first address and the
// count, so that a lookup of one address makes no list.
int ResolveAddress(CSocketAddress* address, const Os::WCHAR* host, std::uint32_t port, bool ipv6First,
                   int socketType, int protocol, bool firstOfSeveral, int flags) noexcept {
  if (address == nullptr || host == nullptr) return 0;
  CSocketAddress first;
  std::uint32_t count = 0;
  auto keep = [&first, &count](const Os::SOCKADDR* entry, std::uint32_t length) noexcept {
    if (count == 0 ? !first.SetSockaddr(entry, length) : length < sizeof(Os::SOCKADDR_IN)) return false;
    ++count;
    return true;
  };
  if (!Resolve(host, port, ipv6First, socketType, protocol, flags, keep) || count == 0) return 0;
  if (!firstOfSeveral && count > 1) return 0;
  address->Exchange(first);
  return 1;
}

}  // namespace KivRT

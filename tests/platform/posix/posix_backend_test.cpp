// What the POSIX backend does differently from Windows underneath and must
// not show: a dotted IPv4 name answered without the system resolver, events
// that hold no descriptor of their own, and the port-unreachable of a send
// to an IPv4 server from a dual-stack IPv6 socket.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os_net.h"
#include "platform/os_sync.h"
#include "platform/posix/errors.h"
#include "support/net_test_support.h"

namespace {

// One entry of a resolver answer, in our layout.
struct Entry {
  int family, socketType, protocol;
  std::size_t length;
  std::string address;  // the address bytes
  bool canonical;
  bool operator==(const Entry& o) const {
    return family == o.family && socketType == o.socketType && protocol == o.protocol && length == o.length &&
           address == o.address && canonical == o.canonical;
  }
};

struct Answer {
  int code = 0;
  std::vector<Entry> entries;
};

Answer Ours(const char* host, const char* service, int family, int type, int protocol, int flags) {
  Os::ADDRINFOA hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  Os::ADDRINFOA* list = nullptr;
  Answer answer;
  answer.code = Os::getaddrinfo(host, service, &hints, &list);
  for (const Os::ADDRINFOA* p = list; p != nullptr; p = p->ai_next) {
    answer.entries.push_back({p->ai_family, p->ai_socktype, p->ai_protocol, p->ai_addrlen,
                              std::string(reinterpret_cast<const char*>(p->ai_addr), p->ai_addrlen),
                              p->ai_canonname != nullptr});
  }
  Os::freeaddrinfo(list);
  return answer;
}

// The system resolver's answer to the same question, in our layout.
Answer Systems(const char* host, const char* service, int family, int type, int protocol, int flags) {
  addrinfo hints{};
  hints.ai_family = family == Os::WS_AF_INET ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  hints.ai_flags = (flags & Os::WS_AI_NUMERICHOST ? AI_NUMERICHOST : 0) |
                   (flags & Os::WS_AI_NUMERICSERV ? AI_NUMERICSERV : 0);
  addrinfo* list = nullptr;
  Answer answer;
  const int code = ::getaddrinfo(host, service, &hints, &list);
  answer.code = static_cast<int>(Os::PosixErrors::FromAddrInfoError(code, errno));
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    Os::SOCKADDR_IN ours{};
    ours.sin_family = Os::WS_AF_INET;
    ours.sin_port = in->sin_port;
    ours.sin_address = in->sin_addr.s_addr;
    answer.entries.push_back({Os::WS_AF_INET, p->ai_socktype, p->ai_protocol, sizeof ours,
                              std::string(reinterpret_cast<const char*>(&ours), sizeof ours),
                              p->ai_canonname != nullptr});
  }
  if (list != nullptr) ::freeaddrinfo(list);
  return answer;
}

struct ResolveCase {
  const char* host;
  const char* service;
  int family, type, protocol, flags;
};

class DottedIPv4 : public ::testing::TestWithParam<ResolveCase> {};

// Names the backend answers itself and names it hands on, with the same
// entries and the same code as the system gives either way.
TEST_P(DottedIPv4, AnswersAsTheSystemResolver) {
  const ResolveCase& c = GetParam();
  const Answer ours = Ours(c.host, c.service, c.family, c.type, c.protocol, c.flags);
  const Answer system = Systems(c.host, c.service, c.family, c.type, c.protocol, c.flags);
  EXPECT_EQ(ours.code, system.code);
  EXPECT_EQ(Os::GetLastError(), static_cast<Os::DWORD>(ours.code));
  EXPECT_TRUE(ours.entries == system.entries) << ours.entries.size() << " entries, the system " << system.entries.size();
}

constexpr int kUdp = Os::WS_IPPROTO_UDP, kTcp = Os::WS_IPPROTO_TCP;
constexpr int kDgram = Os::WS_SOCK_DGRAM, kStream = Os::WS_SOCK_STREAM;
constexpr int kV4 = Os::WS_AF_INET, kAny = Os::WS_AF_UNSPEC, kNumeric = Os::WS_AI_NUMERICHOST;

INSTANTIATE_TEST_SUITE_P(
    Names, DottedIPv4,
    ::testing::Values(ResolveCase{"192.0.2.1", "0", kV4, kDgram, kUdp, 0},
                      ResolveCase{"198.51.100.255", "3478", kAny, kDgram, kUdp, kNumeric},
                      ResolveCase{"0.0.0.0", "65535", kV4, kStream, kTcp, 0},
                      ResolveCase{"255.255.255.255", nullptr, kV4, kDgram, kUdp, 0},
                      ResolveCase{"203.0.113.7", "00080", kV4, kDgram, kUdp, Os::WS_AI_NUMERICSERV},
                      // Left to the system: the forms it reads otherwise or refuses.
                      ResolveCase{"010.0.0.1", "0", kV4, kDgram, kUdp, 0},
                      ResolveCase{"192.0.2", "0", kV4, kDgram, kUdp, 0},
                      ResolveCase{"192.0.2.1 ", "0", kV4, kDgram, kUdp, kNumeric},
                      ResolveCase{"256.0.0.1", "0", kV4, kDgram, kUdp, kNumeric},
                      ResolveCase{"192.0.2.1.", "0", kV4, kDgram, kUdp, kNumeric},
                      ResolveCase{"192.0.2.1", "65536", kV4, kDgram, kUdp, 0},
                      ResolveCase{"192.0.2.1", "0", kV4, 0, 0, 0},
                      ResolveCase{"192.0.2.1", "0", kV4, kDgram, 0, 0}));

// The descriptors the process has open.
int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

TEST(PosixEvents, HoldNoDescriptorAndAThreadSleepsOnOne) {
  // The first wait of this thread makes its wake descriptor; later ones reuse it.
  Os::HANDLE warm = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(warm, nullptr);
  EXPECT_EQ(Os::WaitForSingleObject(warm, 1), Os::WAIT_TIMEOUT);
  Os::CloseHandle(warm);
  const int before = OpenDescriptors();
  std::vector<Os::HANDLE> events;
  for (int i = 0; i < 64; ++i) {
    events.push_back(Os::CreateEventW(nullptr, i % 2, Os::FALSE_, nullptr));
    ASSERT_NE(events.back(), nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Os::WaitForMultipleObjects(64, events.data(), Os::FALSE_, 5), Os::WAIT_TIMEOUT);
  EXPECT_EQ(OpenDescriptors(), before);
  for (Os::HANDLE h : events) EXPECT_TRUE(Os::CloseHandle(h));
  EXPECT_EQ(OpenDescriptors(), before);
}

// A loopback IPv4 port with nothing bound to it.
// A loopback port that was bound a moment ago and is closed now.
std::uint16_t ClosedPort() {
  NetTest::UdpSocket gone;
  return gone.Ok() ? gone.Port() : 0;
}

TEST(PosixSockets, DualStackSocketReportsTheIPv4PortUnreachable) {
  Os::SOCKET s = Os::socket(Os::WS_AF_INET6, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
  ASSERT_NE(s, Os::INVALID_SOCKET);
  const int off = 0;
  ASSERT_EQ(::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(Os::WSAEventSelect(s, event, Os::FD_READ), 0);
  const std::uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  Os::SOCKADDR_IN to = NetTest::Loopback(port);
  ASSERT_EQ(Os::sendto(s, "x", 1, 0, reinterpret_cast<Os::SOCKADDR*>(&to), sizeof to), 1);
  ASSERT_EQ(Os::WaitForSingleObject(event, 2000), Os::WAIT_OBJECT_0);
  char buffer[4];
  Os::SOCKADDR_STORAGE from{};
  int fromLength = sizeof from;
  EXPECT_EQ(Os::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength),
            Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAECONNRESET);
  EXPECT_EQ(Os::WSAEventSelect(s, nullptr, 0), 0);
  Os::CloseHandle(event);
  Os::closesocket(s);
}

}  // namespace

// Windows Sockets behaviour the runtime relies on, on real loopback sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/net_test_support.h"
#include "support/wine_host.h"
#include "platform/os_net.h"
#include "platform/os_version.h"
#include "platform/os_sync.h"
#include "support/case_name.h"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using TestSupport::RunningUnderWine;

using NetTest::UdpSocket;

// An auto-reset event for a test.
class Event {
 public:
  explicit Event(bool manual = false) : m_handle(Os::CreateEventW(nullptr, manual, Os::FALSE_, nullptr)) {}
  ~Event() { Os::CloseHandle(m_handle); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Os::HANDLE Get() const { return m_handle; }
  Os::DWORD Wait(Os::DWORD ms) const { return Os::WaitForSingleObject(m_handle, ms); }

 private:
  Os::HANDLE m_handle;
};

bool SetNonBlocking(Os::SOCKET s, bool on) {
  Os::ULONG value = on ? 1 : 0;
  return Os::ioctlsocket(s, Os::WS_FIONBIO, &value) == 0;
}

TEST(Sockets, EmptyNonBlockingReceiveWouldBlock) {
  UdpSocket s;
  ASSERT_TRUE(s.Ok());
  ASSERT_TRUE(SetNonBlocking(s.Get(), true));
  char buffer[16];
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEWOULDBLOCK);
}

TEST(Sockets, OversizeDatagramFailsAndIsDropped) {
  UdpSocket s;
  ASSERT_TRUE(s.Ok());
  char payload[100];
  for (int i = 0; i < 100; ++i) payload[i] = static_cast<char>(i);
  ASSERT_EQ(s.SendTo(s.Port(), payload, sizeof payload), 100);
  ASSERT_EQ(s.SendTo(s.Port(), "next", 4), 4);
  char buffer[10] = {};
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEMSGSIZE);
  EXPECT_EQ(std::memcmp(buffer, payload, sizeof buffer), 0);
  char next[16] = {};
  EXPECT_EQ(s.Receive(next, sizeof next), 4);
  EXPECT_EQ(std::string(next, 4), "next");
}

TEST(Sockets, PendingDataAndTypeQueries) {
  UdpSocket s;
  ASSERT_TRUE(s.Ok());
  Os::ULONG pending = 99;
  ASSERT_EQ(Os::ioctlsocket(s.Get(), Os::WS_FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
  ASSERT_EQ(s.SendTo(s.Port(), "abc", 3), 3);
  ASSERT_EQ(Os::ioctlsocket(s.Get(), Os::WS_FIONREAD, &pending), 0);
  EXPECT_GE(pending, 3u);

  struct TypeCase {
    int type;
    int protocol;
  } cases[] = {{Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP}, {Os::WS_SOCK_STREAM, Os::WS_IPPROTO_TCP}};
  for (const TypeCase& c : cases) {
    Os::SOCKET t = Os::socket(Os::WS_AF_INET, c.type, c.protocol);
    ASSERT_NE(t, Os::INVALID_SOCKET);
    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(Os::getsockopt(t, Os::WS_SOL_SOCKET, Os::WS_SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
    EXPECT_EQ(type, c.type);
    Os::closesocket(t);
  }
}

TEST(Sockets, ClosedSocketIsNotASocket) {
  UdpSocket s;
  ASSERT_TRUE(s.Ok());
  const Os::SOCKET stale = s.Release();
  ASSERT_EQ(Os::closesocket(stale), 0);
  int type = 0;
  int length = sizeof type;
  EXPECT_EQ(Os::getsockopt(stale, Os::WS_SOL_SOCKET, Os::WS_SO_TYPE, reinterpret_cast<char*>(&type), &length),
            Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAENOTSOCK);
}

TEST(EventSelect, SignalsOnArrivalAndAgainAfterEachReceive) {
  UdpSocket s;
  Event event;
  ASSERT_TRUE(s.Ok());
  ASSERT_EQ(Os::WSAEventSelect(s.Get(), event.Get(), Os::FD_READ), 0);
  EXPECT_EQ(event.Wait(0), Os::WAIT_TIMEOUT);
  ASSERT_EQ(s.SendTo(s.Port(), "one", 3), 3);
  ASSERT_EQ(s.SendTo(s.Port(), "two", 3), 3);
  ASSERT_EQ(event.Wait(2000), Os::WAIT_OBJECT_0);

  Os::WSANETWORKEVENTS record{};
  ASSERT_EQ(Os::WSAEnumNetworkEvents(s.Get(), event.Get(), &record), 0);
  EXPECT_EQ(record.lNetworkEvents, Os::FD_READ);
  EXPECT_EQ(record.iErrorCode[0], 0);
  ASSERT_EQ(Os::WSAEnumNetworkEvents(s.Get(), event.Get(), &record), 0);
  EXPECT_EQ(record.lNetworkEvents, 0) << "enumerating clears the record";

  char buffer[8];
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 3);
  // One datagram is still there: the receive re-enables the signal.
  EXPECT_EQ(event.Wait(2000), Os::WAIT_OBJECT_0);
  ASSERT_EQ(Os::WSAEnumNetworkEvents(s.Get(), event.Get(), &record), 0);
  EXPECT_EQ(record.lNetworkEvents, Os::FD_READ);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 3);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEWOULDBLOCK) << "selection makes the socket non-blocking";
  // Nothing is left: re-enabling finds no datagram and signals nothing.
  EXPECT_EQ(event.Wait(50), Os::WAIT_TIMEOUT);
  ASSERT_EQ(Os::WSAEnumNetworkEvents(s.Get(), event.Get(), &record), 0);
  EXPECT_EQ(record.lNetworkEvents, 0);
  ASSERT_EQ(Os::WSAEventSelect(s.Get(), nullptr, 0), 0);
}

TEST(EventSelect, MaskZeroEndsTheAssociationButKeepsNonBlocking) {
  UdpSocket s;
  Event event;
  ASSERT_TRUE(s.Ok());
  ASSERT_EQ(Os::WSAEventSelect(s.Get(), event.Get(), Os::FD_READ), 0);
  // Blocking mode cannot come back while events are selected.
  Os::ULONG blocking = 0;
  EXPECT_EQ(Os::ioctlsocket(s.Get(), Os::WS_FIONBIO, &blocking), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEINVAL);

  ASSERT_EQ(Os::WSAEventSelect(s.Get(), event.Get(), 0), 0);
  ASSERT_EQ(s.SendTo(s.Port(), "x", 1), 1);
  EXPECT_EQ(event.Wait(100), Os::WAIT_TIMEOUT);
  char buffer[4];
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 1);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEWOULDBLOCK);
  EXPECT_TRUE(SetNonBlocking(s.Get(), false));
}

TEST(EventSelect, WaitsTogetherWithOtherHandlesInIndexOrder) {
  UdpSocket s;
  Event socketEvent;
  Event cancel(true);
  ASSERT_TRUE(s.Ok());
  ASSERT_EQ(Os::WSAEventSelect(s.Get(), socketEvent.Get(), Os::FD_READ), 0);
  ASSERT_EQ(s.SendTo(s.Port(), "d", 1), 1);
  ASSERT_TRUE(Os::SetEvent(cancel.Get()));
  Os::HANDLE handles[] = {socketEvent.Get(), cancel.Get()};
  Os::Sleep(20);  // let the datagram land
  EXPECT_EQ(Os::WaitForMultipleObjects(2, handles, Os::FALSE_, 1000), 0u);
  EXPECT_EQ(Os::WaitForMultipleObjects(2, handles, Os::FALSE_, 1000), 1u);
  ASSERT_EQ(Os::WSAEventSelect(s.Get(), nullptr, 0), 0);
}

// A selected socket that has sent to a closed loopback port and been woken by
// the ICMP port-unreachable that came back.
class PortUnreachable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunningUnderWine()) {
      GTEST_SKIP() << "Wine does not report an ICMP port-unreachable on an unconnected UDP socket as WSAECONNRESET";
    }
    ASSERT_TRUE(s.Ok());
    {
      UdpSocket gone;
      ASSERT_TRUE(gone.Ok());
      closedPort = gone.Port();
    }
    ASSERT_EQ(Os::WSAEventSelect(s.Get(), event.Get(), Os::FD_READ), 0);
    ASSERT_EQ(s.SendTo(closedPort, "ping", 4), 4);
    ASSERT_EQ(event.Wait(2000), Os::WAIT_OBJECT_0);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(Os::WSAEventSelect(s.Get(), nullptr, 0), 0);
    }
  }

  UdpSocket s;
  Event event;
  std::uint16_t closedPort = 0;
  char buffer[8] = {};
};

TEST_F(PortUnreachable, IsReportedByTheNextReceiveOnce) {
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAECONNRESET);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEWOULDBLOCK) << "the error is reported once";
  // Nothing is left to signal.
  Os::WSANETWORKEVENTS record{};
  ASSERT_EQ(Os::WSAEnumNetworkEvents(s.Get(), event.Get(), &record), 0);
  EXPECT_EQ(event.Wait(50), Os::WAIT_TIMEOUT);
}

// A retransmission must not fail because the answer to an earlier send was an
// ICMP port-unreachable: only a receive reports that.
TEST_F(PortUnreachable, LeavesTheNextSendAlone) {
  EXPECT_EQ(s.SendTo(closedPort, "ping", 4), 4) << Os::GetLastError();
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAECONNRESET);
}

#if !defined(_WIN32)
TEST(PosixSockets, SelectionRestoresTheHostsErrorReporting) {
  struct Case {
    int initial;
  } cases[] = {{0}, {1}};
  for (const Case& c : cases) {
    UdpSocket s;
    Event event;
    ASSERT_TRUE(s.Ok());
    ASSERT_EQ(setsockopt(s.Get(), IPPROTO_IP, IP_RECVERR, &c.initial, sizeof c.initial), 0);
    ASSERT_EQ(Os::WSAEventSelect(s.Get(), event.Get(), Os::FD_READ), 0);
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(getsockopt(s.Get(), IPPROTO_IP, IP_RECVERR, &value, &length), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(Os::WSAEventSelect(s.Get(), nullptr, 0), 0);
    ASSERT_EQ(getsockopt(s.Get(), IPPROTO_IP, IP_RECVERR, &value, &length), 0);
    EXPECT_EQ(value, c.initial);
  }
}

TEST(PosixSockets, DescriptorZeroIsASocketLikeAnyOther) {
  const int savedInput = dup(0);
  ASSERT_GE(savedInput, 0);
  {
    UdpSocket s;
    ASSERT_TRUE(s.Ok());
    ASSERT_EQ(dup2(s.Get(), 0), 0);
    Event event;
    ASSERT_EQ(Os::WSAEventSelect(0, event.Get(), Os::FD_READ), 0);
    ASSERT_EQ(s.SendTo(s.Port(), "z", 1), 1);
    EXPECT_EQ(event.Wait(2000), Os::WAIT_OBJECT_0);
    EXPECT_EQ(Os::WSAEventSelect(0, nullptr, 0), 0);
  }
  dup2(savedInput, 0);
  close(savedInput);
}
#endif

TEST(SocketCalls, AddressesCrossInWindowsLayout) {
  Os::SOCKET s6 = Os::socket(Os::WS_AF_INET6, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
  if (s6 == Os::INVALID_SOCKET) GTEST_SKIP() << "no IPv6 on this host";
  Os::SOCKADDR_IN6 address{};
  address.sin6_family = Os::WS_AF_INET6;
  address.sin6_address[15] = 1;  // ::1
  if (Os::bind(s6, reinterpret_cast<Os::SOCKADDR*>(&address), sizeof address) != 0) {
    Os::closesocket(s6);
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  Os::SOCKADDR_IN6 bound{};
  int length = sizeof bound;
  ASSERT_EQ(Os::getsockname(s6, reinterpret_cast<Os::SOCKADDR*>(&bound), &length), 0);
  EXPECT_EQ(length, 28);
  EXPECT_EQ(bound.sin6_family, Os::WS_AF_INET6);
  EXPECT_NE(bound.sin6_port, 0);
  EXPECT_EQ(bound.sin6_address[15], 1);
  int tooShort = 16;
  EXPECT_EQ(Os::getsockname(s6, reinterpret_cast<Os::SOCKADDR*>(&bound), &tooShort), Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEFAULT);
  Os::closesocket(s6);
}

struct NumericCase {
  const char* name;
  const char* host;
  int family;
  int resultFamily;
  std::size_t addressLength;
};

class NumericResolution : public ::testing::TestWithParam<NumericCase> {};

TEST_P(NumericResolution, ResolvesWithoutAnyLookup) {
  const NumericCase& c = GetParam();
  Os::ADDRINFOA hints{};
  hints.ai_flags = Os::WS_AI_NUMERICHOST;
  hints.ai_family = c.family;
  hints.ai_socktype = Os::WS_SOCK_DGRAM;
  hints.ai_protocol = Os::WS_IPPROTO_UDP;
  Os::ADDRINFOA* list = nullptr;
  ASSERT_EQ(Os::getaddrinfo(c.host, "3478", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, c.resultFamily);
  EXPECT_EQ(list->ai_addrlen, c.addressLength);
  ASSERT_NE(list->ai_addr, nullptr);
  EXPECT_EQ(list->ai_addr->sa_family, c.resultFamily);
  char text[Os::WS_NI_MAXHOST] = {};
  EXPECT_EQ(Os::getnameinfo(list->ai_addr, static_cast<int>(list->ai_addrlen), text, sizeof text, nullptr, 0,
                            Os::WS_NI_NUMERICHOST),
            0);
  EXPECT_STREQ(text, c.host);
  Os::freeaddrinfo(list);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, NumericResolution,
    ::testing::Values(NumericCase{"IPv4", "127.0.0.1", Os::WS_AF_INET, Os::WS_AF_INET, 16},
                      NumericCase{"IPv6", "::1", Os::WS_AF_INET6, Os::WS_AF_INET6, 28}),
    TestSupport::CaseName());

TEST(Resolution, NonNumericNameWithNumericFlagIsNotFound) {
  Os::ADDRINFOA hints{};
  hints.ai_flags = Os::WS_AI_NUMERICHOST;
  hints.ai_family = Os::WS_AF_INET;
  Os::ADDRINFOA* list = nullptr;
  EXPECT_EQ(Os::getaddrinfo("no-such-host.invalid", "0", &hints, &list), static_cast<int>(Os::WSAHOST_NOT_FOUND));
  EXPECT_EQ(list, nullptr);
}

TEST(VersionTest, ComparesTheWholeVersion) {
  struct Case {
    Os::DWORD major, minor;
    Os::WORD servicePack;
    bool expected;
  } cases[] = {{6, 0, 0, true}, {5, 1, 3, true}, {99, 0, 0, false}};
  for (const Case& c : cases) {
    Os::OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = c.major;
    version.dwMinorVersion = c.minor;
    version.wServicePackMajor = c.servicePack;
    Os::ULONGLONG conditions = 0;
    conditions = Os::VerSetConditionMask(conditions, Os::VER_MAJORVERSION, Os::VER_GREATER_EQUAL);
    conditions = Os::VerSetConditionMask(conditions, Os::VER_MINORVERSION, Os::VER_GREATER_EQUAL);
    conditions = Os::VerSetConditionMask(conditions, Os::VER_SERVICEPACKMAJOR, Os::VER_GREATER_EQUAL);
    const Os::BOOL result = Os::VerifyVersionInfoW(
        &version, Os::VER_MAJORVERSION | Os::VER_MINORVERSION | Os::VER_SERVICEPACKMAJOR, conditions);
    EXPECT_EQ(result != 0, c.expected) << c.major << "." << c.minor;
    if (!c.expected) {
      EXPECT_EQ(Os::GetLastError(), Os::ERROR_OLD_WIN_VERSION);
    }
  }
}

}  // namespace

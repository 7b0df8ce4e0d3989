// Socket addresses, their text, the resolver and the IPv4 value classes. No
// test asks a name server: names are numeric, "localhost", or come from the
// seam's canned getaddrinfo lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/net_test_support.h"
#include "platform/os_net.h"
#include "platform/os_version.h"
#include "runtime/ipv4_address.h"
#include "runtime/socket_address.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using KivRT::CAnsiString;
using KivRT::CByteBuffer;
using KivRT::CIPv4Address;
using KivRT::CIPv4AddressEx;
using KivRT::CSocketAddress;
using KivRT::CSocketAddressList;
using KivRT::CUnicodeString;
using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::ScopedRule;

// SetIPv4 and GetIPv4 take and give host-order numbers, while the stored block follows the
// sockaddr_in layout.
TEST(SocketAddress, IPv4RoundTripsInWindowsLayout) {
  CSocketAddress address;
  ASSERT_TRUE(address.SetIPv4(0x7F000001, 80));
  ASSERT_EQ(address.GetSize(), 16u);
  // The family 2 is stored low byte first, but the port and address are in network order: 80
  // becomes 0, 80 and 0x7F000001 becomes 127, 0, 0, 1. Eight zero bytes of padding bring the size
  // to 16.
  const unsigned char expected[16] = {2, 0, 0, 80, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(address.GetData(), expected, 16), 0);
  EXPECT_EQ(address.GetFamily(), Os::WS_AF_INET);
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  ASSERT_TRUE(address.GetIPv4(&ip, &port));
  EXPECT_EQ(ip, 0x7F000001u);
  EXPECT_EQ(port, 80);
  // Either output may be null when the caller doesn't want it.
  EXPECT_TRUE(address.GetIPv4(nullptr, nullptr));
}

TEST(SocketAddress, ShortAddressIsRefusedAndTheOldOneStays) {
  CSocketAddress address;
  ASSERT_TRUE(address.SetIPv4(0x0A000001, 1));
  // One byte less than the 16 an IPv4 address takes.
  unsigned char shortAddress[15] = {2};
  EXPECT_FALSE(address.SetSockaddr(shortAddress, sizeof shortAddress));
  EXPECT_FALSE(address.SetSockaddr(nullptr, 16));
  {
    ScopedRule rule(FailCall(Hook::MemAlloc, Os::ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(address.SetIPv4(0x0B000001, 2));
  }
  std::uint32_t ip = 0;
  ASSERT_TRUE(address.GetIPv4(&ip, nullptr));
  EXPECT_EQ(ip, 0x0A000001u);
}

TEST(SocketAddress, IPv6IsNotReadAsIPv4) {
  CByteBuffer bytes;
  const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_TRUE(bytes.Assign(loopback, 16));
  CSocketAddress address;
  // Sixteen raw address bytes turn into a 28-byte sockaddr_in6 block.
  ASSERT_TRUE(address.SetIPv6(bytes, 3478));
  EXPECT_EQ(address.GetSize(), 28u);
  EXPECT_EQ(address.GetFamily(), Os::WS_AF_INET6);
  // 5 and 6 are markers: finding them unchanged after the failed call shows that neither output
  // was written.
  std::uint32_t ip = 5;
  std::uint16_t port = 6;
  EXPECT_FALSE(address.GetIPv4(&ip, &port));
  EXPECT_EQ(ip, 5u);
  EXPECT_EQ(port, 6);
  CByteBuffer wrong;
  ASSERT_TRUE(wrong.Assign(loopback, 15));
  EXPECT_FALSE(address.SetIPv6(wrong, 1));
  // An address that was never set reports family 0 and can't be read as IPv4.
  CSocketAddress empty;
  EXPECT_FALSE(empty.IsSet());
  EXPECT_EQ(empty.GetFamily(), 0);
  EXPECT_FALSE(empty.GetIPv4(&ip, &port));
}

TEST(SocketAddressText, NumericTextAndPort) {
  CSocketAddress v4;
  ASSERT_TRUE(v4.SetIPv4(0x0A000001, 80));
  CAnsiString text;
  std::uint16_t port = 0;
  ASSERT_TRUE(v4.ToText(&text, &port));
  EXPECT_STREQ(text.GetString(), "10.0.0.1");
  EXPECT_EQ(port, 80);
  CUnicodeString wide;
  ASSERT_TRUE(v4.ToWideText(&wide, nullptr));
  EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t*>(wide.GetString())) == u"10.0.0.1");

  CByteBuffer bytes;
  const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_TRUE(bytes.Assign(loopback, 16));
  CSocketAddress v6;
  ASSERT_TRUE(v6.SetIPv6(bytes, 3478));
  ASSERT_TRUE(v6.ToText(&text, &port));
  EXPECT_STREQ(text.GetString(), "::1");
  EXPECT_EQ(port, 3478);
  EXPECT_FALSE(CSocketAddress().ToText(&text, nullptr));
  EXPECT_FALSE(v4.ToText(nullptr, nullptr));
  // A block filled through the byte-buffer operations need not be an
  // address: too short for one, it has no port to read either.
  CSocketAddress stub;
  // Assign takes the single byte as plain data, whereas SetSockaddr refuses even 15 bytes, so
  // ToText has to check the size itself before reading the port.
  ASSERT_TRUE(stub.Assign("\x02", 1));
  port = 7;
  EXPECT_FALSE(stub.ToText(&text, &port));
  EXPECT_EQ(port, 7);
}

struct FallbackCase {
  const char* name;
  bool vistaOrLater;
  bool ipv6;
  const char* expected;  // null: fails
};

class TextFallback : public ::testing::TestWithParam<FallbackCase> {};

// getnameinfo fails in each case, which leaves only the text ToText can build without it. That
// happens for IPv6 on an old system; the other combinations must report failure.
TEST_P(TextFallback, OnlyOldSystemsBuildIPv6TextThemselves) {
  const FallbackCase& c = GetParam();
  CSocketAddress address;
  if (c.ipv6) {
    CByteBuffer bytes;
    const unsigned char raw[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    ASSERT_TRUE(bytes.Assign(raw, 16));
    ASSERT_TRUE(address.SetIPv6(bytes, 1));
  } else {
    ASSERT_TRUE(address.SetIPv4(0x0A000001, 1));
  }
  // The code is given twice because getnameinfo reports errors through its return value: the
  // second argument sets the last error, the third is what the call returns.
  ScopedRule lookup(FailCall(Hook::getnameinfo, Os::WSAEAFNOSUPPORT, static_cast<std::intptr_t>(Os::WSAEAFNOSUPPORT)));
  // An old system is one whose version check fails; IPv4 text never asks.
  const Os::Seam::Rule version = c.vistaOrLater ? Os::Seam::CountCalls(Hook::VerifyVersionInfoW)
                                                : FailCall(Hook::VerifyVersionInfoW, Os::ERROR_OLD_WIN_VERSION);
  // Only the IPv4 cases are wrapped in MayNotFire, since the version check is not reached for them
  // and the rule goes unused.
  ScopedRule versionCheck(c.ipv6 ? version : Os::Seam::MayNotFire(version));
  CAnsiString text;
  if (c.expected == nullptr) {
    EXPECT_FALSE(address.ToText(&text, nullptr));
  } else {
    ASSERT_TRUE(address.ToText(&text, nullptr));
    EXPECT_STREQ(text.GetString(), c.expected);
  }
}

// The self-built text has eight groups of four upper-case digits and no shortening of zeros, so
// bytes 0xab, 0xcd give ABCD and the empty middle is written out in full.
INSTANTIATE_TEST_SUITE_P(
    Systems, TextFallback,
    ::testing::Values(FallbackCase{"OldSystemIPv6", false, true, "2001:0DB8:0000:0000:0000:0000:0000:ABCD"},
                      FallbackCase{"OldSystemIPv4", false, false, nullptr},
                      FallbackCase{"VistaIPv6", true, true, nullptr}),
    TestSupport::CaseName());

// Builds canned getaddrinfo results.
class CannedList {
 public:
  // Appends an entry and returns the list so that calls can be chained. The claimed length goes
  // into ai_addrlen alone; the address behind it is always complete, which lets a case lie about
  // its size.
  CannedList& Add(std::uint32_t ip, std::size_t claimedLength = 16, bool withAddress = true) {
    Entry& e = m_entries[m_count++];
    e.address = NetTest::Loopback(0);
    e.address.sin_address = Os::WS_htonl(ip);
    e.info = {};
    e.info.ai_family = Os::WS_AF_INET;
    e.info.ai_addrlen = claimedLength;
    e.info.ai_addr = withAddress ? reinterpret_cast<Os::SOCKADDR*>(&e.address) : nullptr;
    // The second Add makes entry 0 point at entry 1. The newest entry keeps the null ai_next from
    // its reset, and that ends the chain.
    if (m_count > 1) m_entries[m_count - 2].info.ai_next = &e.info;
    return *this;
  }
  // A rule carries its result as an integer, so the pointer is converted. The list must outlive
  // the rule that serves it, which the tests ensure by declaring it first.
  std::intptr_t Head() { return reinterpret_cast<std::intptr_t>(&m_entries[0].info); }

 private:
  struct Entry {
    Os::ADDRINFOA info;
    Os::SOCKADDR_IN address;
  };
  // A fixed array keeps entries in place, so the pointers between them stay valid. It has room for
  // four Adds, and a copied list would still point into the original.
  Entry m_entries[4];
  int m_count = 0;
};

// A zero error turns the failure rule into a successful answer whose result is the canned list.
// Passing 1 for times serves a single query and then lets later ones through to older rules.
Os::Seam::Rule Serve(std::intptr_t list, unsigned skip = 0, int times = -1) {
  return FailCall(Hook::getaddrinfo, 0, list, skip, times);
}

TEST(Resolve, NumericAndLocalNamesResolveWithoutAServer) {
  const struct {
    const char16_t* host;
  } cases[] = {{u"127.0.0.1"}, {u"localhost"}};
  for (const auto& c : cases) {
    CSocketAddress address;
    // The first flag, false, doesn't ask for IPv6 first, and the second, true, accepts the first
    // of several answers, as localhost may have more than one.
    ASSERT_TRUE(KivRT::ResolveAddress(&address, reinterpret_cast<const Os::WCHAR*>(c.host), 3478, false,
                                      Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP, true, 0));
    EXPECT_EQ(Os::GetLastError(), 0u);
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ASSERT_TRUE(address.GetIPv4(&ip, &port));
    EXPECT_EQ(ip, NetTest::kLoopback);
    EXPECT_EQ(port, 3478);
  }
}

TEST(Resolve, UnknownNameFailsWithTheResolverCode) {
  CSocketAddress address;
  ASSERT_TRUE(address.SetIPv4(1, 1));
  // WS_AI_NUMERICHOST forbids a lookup, so a name that isn't numeric fails at once without any
  // server being asked.
  EXPECT_FALSE(KivRT::ResolveAddress(&address, KIV_WIDE("not-numeric.invalid"), 0, false, Os::WS_SOCK_DGRAM,
                                     Os::WS_IPPROTO_UDP, true, Os::WS_AI_NUMERICHOST));
  EXPECT_EQ(Os::GetLastError(), Os::WSAHOST_NOT_FOUND);
  std::uint32_t ip = 0;
  ASSERT_TRUE(address.GetIPv4(&ip, nullptr));
  EXPECT_EQ(ip, 1u) << "the output is untouched";
  // A resolver failure code must reach the caller unchanged as the last error.
  ScopedRule rule(FailCall(Hook::getaddrinfo, Os::WSATRY_AGAIN, static_cast<std::intptr_t>(Os::WSATRY_AGAIN)));
  EXPECT_FALSE(KivRT::ResolveAddress(&address, KIV_WIDE("stun.example"), 0, false, Os::WS_SOCK_DGRAM,
                                     Os::WS_IPPROTO_UDP, true, 0));
  EXPECT_EQ(Os::GetLastError(), Os::WSATRY_AGAIN);
}

struct SeveralCase {
  const char* name;
  int entries;
  bool firstOfSeveral;
  bool expected;
};

class ResolveSeveral : public ::testing::TestWithParam<SeveralCase> {};

// With firstOfSeveral false, two answers count as ambiguous and the call fails with the output
// still unset. With it true, the first entry wins, here 192.0.2.1.
TEST_P(ResolveSeveral, UniqueUnlessTheFirstIsEnough) {
  const SeveralCase& c = GetParam();
  CannedList canned;
  canned.Add(0xC0000201);  // 192.0.2.1
  if (c.entries > 1) canned.Add(0xC0000202);
  ScopedRule rule(Serve(canned.Head()));
  CSocketAddress address;
  EXPECT_EQ(KivRT::ResolveAddress(&address, KIV_WIDE("stun.example"), 0, false, Os::WS_SOCK_DGRAM,
                                  Os::WS_IPPROTO_UDP, c.firstOfSeveral, 0) != 0,
            c.expected);
  if (c.expected) {
    std::uint32_t ip = 0;
    ASSERT_TRUE(address.GetIPv4(&ip, nullptr));
    EXPECT_EQ(ip, 0xC0000201u);
  } else {
    EXPECT_FALSE(address.IsSet());
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, ResolveSeveral,
                         ::testing::Values(SeveralCase{"OneStrict", 1, false, true},
                                           SeveralCase{"TwoStrict", 2, false, false},
                                           SeveralCase{"TwoFirst", 2, true, true}),
                         TestSupport::CaseName());

TEST(Resolve, AnyAddressIsPassedOnAsIs) {
  CannedList canned;
  canned.Add(0);
  ScopedRule rule(Serve(canned.Head()));
  CSocketAddress address;
  ASSERT_TRUE(KivRT::ResolveAddress(&address, KIV_WIDE("zero.example"), 0, false, Os::WS_SOCK_DGRAM,
                                    Os::WS_IPPROTO_UDP, true, 0));
  std::uint32_t ip = 1;
  ASSERT_TRUE(address.GetIPv4(&ip, nullptr));
  EXPECT_EQ(ip, 0u);
}

struct UnusableCase {
  const char* name;
  std::size_t length;
  bool withAddress;
};

class UnusableEntry : public ::testing::TestWithParam<UnusableCase> {};

// The first entry is good and the second isn't, so an empty list afterwards shows that nothing
// gathered before the bad entry is kept.
TEST_P(UnusableEntry, FailsTheWholeQuery) {
  CannedList canned;
  canned.Add(0xC0000201).Add(0xC0000202, GetParam().length, GetParam().withAddress);
  ScopedRule rule(Serve(canned.Head()));
  CSocketAddressList list;
  EXPECT_FALSE(KivRT::ResolveAddressList(&list, KIV_WIDE("bad.example"), 0, false, Os::WS_SOCK_DGRAM,
                                         Os::WS_IPPROTO_UDP, 0));
  // The canned getaddrinfo call itself succeeds with error 0, so the resolver has to set an error
  // of its own when it rejects an entry.
  EXPECT_NE(Os::GetLastError(), 0u);
  EXPECT_EQ(list.GetCount(), 0u);
}

// An IPv4 entry needs 16 bytes, so 15 is the nearest length that is too short, while zero and
// 0xFFFFFFFF cover the two extremes.
INSTANTIATE_TEST_SUITE_P(Entries, UnusableEntry,
                         ::testing::Values(UnusableCase{"NoAddress", 16, false}, UnusableCase{"ZeroLength", 0, true},
                                           UnusableCase{"AllOnesLength", 0xFFFFFFFFu, true},
                                           UnusableCase{"Short", 15, true}),
                         TestSupport::CaseName());

TEST(Resolve, IPv6FirstPutsThoseQueriesFirstAndReplacesTheCallersList) {
  CannedList v6, v4;
  v6.Add(0xC6336401);  // stands in for the AF_INET6 answer
  v4.Add(0xCB007101).Add(0xCB007102);
  CSocketAddressList list;
  {
    CannedList old;
    old.Add(1);
    ScopedRule previous(Serve(old.Head()));
    ASSERT_TRUE(KivRT::ResolveAddressList(&list, KIV_WIDE("x"), 0, false, 0, 0, 0));
  }
  ScopedRule second(Serve(v4.Head(), 0, 1));  // reached only once the first is used up
  ScopedRule first(Serve(v6.Head(), 0, 1));
  ASSERT_TRUE(KivRT::ResolveAddressList(&list, KIV_WIDE("dual.example"), 0, true, Os::WS_SOCK_DGRAM,
                                        Os::WS_IPPROTO_UDP, 0));
  ASSERT_EQ(list.GetCount(), 3u);
  const std::uint32_t expected[] = {0xC6336401, 0xCB007101, 0xCB007102};
  int i = 0;
  // The count asserted above keeps i within the three expected values.
  for (const auto* node = list.FirstNode(); node != nullptr; node = list.NextNode(node), ++i) {
    std::uint32_t ip = 0;
    ASSERT_TRUE(node->m_address.GetIPv4(&ip, nullptr));
    EXPECT_EQ(ip, expected[i]);
  }
}

TEST(IPv4Address, TextFollowsTheAddress) {
  CIPv4AddressEx address(0xC0A80001);
  EXPECT_STREQ(address.GetText(), "192.168.0.1");
  // Changes go through the base class here, yet the text read from the derived object must follow
  // them.
  CIPv4Address& base = address;
  // The longest possible text: 15 characters and the terminator, exactly the 16 bytes compared
  // below.
  base.Set(0xFFFFFFFF);
  EXPECT_STREQ(address.GetText(), "255.255.255.255");
  base.Set(0x01020304);
  EXPECT_STREQ(address.GetText(), "1.2.3.4");
  base.Clear();
  EXPECT_EQ(address.Get(), 0u);
  const char zeros[16] = {};
  // A zero address keeps its stored text as sixteen zero bytes, whether it came from Clear, Set(0)
  // or the constructor, and GetText still answers 0.0.0.0.
  EXPECT_EQ(std::memcmp(address.GetStoredText(), zeros, 16), 0);
  EXPECT_STREQ(address.GetText(), "0.0.0.0");
  base.Set(0);
  EXPECT_EQ(std::memcmp(address.GetStoredText(), zeros, 16), 0);
  CIPv4AddressEx zero(0);
  EXPECT_EQ(std::memcmp(zero.GetStoredText(), zeros, 16), 0);
  EXPECT_STREQ(zero.GetText(), "0.0.0.0");
}

}  // namespace

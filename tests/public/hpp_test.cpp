// The installed C++ header against the shipped library and the bundled STUN
// server: the UTF-8 overload, the result's names and phrase, moves and
// shutdown. The server name widening is checked on its own with a table.
#include <qelclient.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/stun_server_process.h"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

qelc::wstring Units(std::initializer_list<unsigned> units) {
  qelc::wstring text;
  for (unsigned u : units) text.push_back(static_cast<QELC_WCHAR>(u));
  return text;
}

struct WidenCase {
  const char* what;
  std::string utf8;
  bool ok;
  qelc::wstring utf16;
};

class Widen : public ::testing::TestWithParam<WidenCase> {};

TEST_P(Widen, TakesWellFormedUtf8AndRefusesTheRest) {
  const WidenCase& c = GetParam();
  qelc::wstring out = Units({'x'});
  EXPECT_EQ(qelc::widen_utf8(c.utf8, out), c.ok) << c.what;
  EXPECT_EQ(out, c.utf16) << c.what;
  if (c.ok) {
    EXPECT_EQ(qelc::narrow_utf16(out), c.utf8) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Widen,
    ::testing::Values(WidenCase{"empty", "", true, {}}, WidenCase{"ascii", "a.b", true, Units({'a', '.', 'b'})},
                      WidenCase{"two bytes", "b\xC3\xBC", true, Units({'b', 0xFC})},
                      WidenCase{"three bytes", "\xE6\x97\xA5", true, Units({0x65E5})},
                      WidenCase{"four bytes", "\xF0\x9F\x98\x80", true, Units({0xD83D, 0xDE00})},
                      WidenCase{"highest", "\xF4\x8F\xBF\xBF", true, Units({0xDBFF, 0xDFFF})},
                      WidenCase{"stray continuation", "a\x80", false, {}},
                      WidenCase{"overlong two", "\xC0\xAF", false, {}},
                      WidenCase{"overlong three", "\xE0\x80\xAF", false, {}},
                      WidenCase{"overlong four", "\xF0\x80\x80\xAF", false, {}},
                      WidenCase{"surrogate", "\xED\xA0\x80", false, {}},
                      WidenCase{"above U+10FFFF", "\xF4\x90\x80\x80", false, {}},
                      WidenCase{"no such lead", "\xF5\x80\x80\x80", false, {}},
                      WidenCase{"cut short", "\xE6\x97", false, {}},
                      WidenCase{"continuation missing", "\xE6\x41\xA5", false, {}},
                      WidenCase{"NUL inside", std::string("a\0b", 3), false, {}}));

TEST(Narrow, ALoneSurrogateBecomesTheReplacementCharacter) {
  EXPECT_EQ(qelc::narrow_utf16(Units({'a', 0xD800, 'b'})), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(qelc::narrow_utf16(Units({0xDC00})), "\xEF\xBF\xBD");
}

class HppClient : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
    m_socket = static_cast<QELC_SOCKET>(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_NE(m_socket, QELC_INVALID_SOCKET);
  }
  void TearDown() override {
#if defined(_WIN32)
    if (m_socket != QELC_INVALID_SOCKET) closesocket(m_socket);
    WSACleanup();
#else
    if (m_socket != QELC_INVALID_SOCKET) close(m_socket);
#endif
  }
  void StartServer(const std::vector<std::string>& options) {
    std::string error;
    ASSERT_TRUE(m_server.Start(options, error)) << error;
  }

  QelcTest::CStunServerProcess m_server;
  QELC_SOCKET m_socket = QELC_INVALID_SOCKET;
};

TEST_F(HppClient, MapsThroughEachKindOfServerName) {
  StartServer({});
  qelc::Client client;
  ASSERT_TRUE(client.valid());
  const std::string narrow = "127.0.0.1";
  const qelc::wstring wide = Units({'1', '2', '7', '.', '0', '.', '0', '.', '1'});
  const qelc::Result results[] = {client.get_address(m_socket, "localhost", m_server.Port()),
                                  client.get_address(m_socket, narrow, m_server.Port()),
                                  client.get_address(m_socket, qelc::wstring_view(wide), m_server.Port()),
                                  client.get_address(m_socket, wide.c_str(), m_server.Port())};
  for (const qelc::Result& r : results) {
    ASSERT_TRUE(r) << r.error << " " << r.error_name();
    EXPECT_EQ(r.mapping.address_text(), "127.0.0.1");
    EXPECT_NE(r.mapping.port, 0);
    EXPECT_STREQ(r.error_name(), "");
  }
}

TEST_F(HppClient, AServersErrorAnswerComesWithItsCodeNameAndPhrase) {
  StartServer({"--script", "error", "--error", "401", "--phrase", "Unauthorized"});
  qelc::Client client;
  const qelc::Result r = client.get_address(m_socket, "127.0.0.1", m_server.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error, 0x20020191u);
  EXPECT_TRUE(r.server_error());
  EXPECT_EQ(r.stun_code(), 401u);
  EXPECT_STREQ(r.error_name(), "QELC_ERROR_SERVER_BASE+code");
  EXPECT_EQ(r.phrase_utf8().substr(0, 12), "Unauthorized");
}

TEST_F(HppClient, AMalformedUtf8NameIsRefusedWithoutARequest) {
  StartServer({});
  qelc::Client client;
  for (const std::string& name : {std::string("127.0.0.1\xC0"), std::string("127.0.0.1\0x", 11)}) {
    const qelc::Result r = client.get_address(m_socket, name, m_server.Port());
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.invalid_name);
    EXPECT_EQ(r.error, static_cast<std::uint32_t>(QELC_ERROR_INVALID_PARAMETER));
    EXPECT_STREQ(r.error_meaning(), "the server name is not well-formed UTF-8 or holds a NUL");
  }
  const qelc::wstring withNul = Units({'a', 0, 'b'});
  EXPECT_TRUE(client.get_address(m_socket, qelc::wstring_view(withNul), m_server.Port()).invalid_name);
  EXPECT_TRUE(client.get_address(m_socket, "127.0.0.1", m_server.Port()));
  EXPECT_EQ(m_server.WaitForRequests(1, 2000).size(), 1u) << "only the well-formed name was sent";
}

TEST_F(HppClient, ShutdownEndsTheRequestWithItsName) {
  StartServer({"--script", "silent"});
  qelc::Client client;
  ASSERT_TRUE(client.shutdown());
  const qelc::Result r = client.get_address(m_socket, "127.0.0.1", m_server.Port());
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(QELC_ERROR_INTERRUPTED));
  EXPECT_STREQ(r.error_name(), "QELC_ERROR_INTERRUPTED");
  EXPECT_STREQ(r.error_meaning(), QELC_ErrorMeaning(QELC_ERROR_INTERRUPTED));
}

TEST_F(HppClient, AMovedClientKeepsItsHandleAndTheSourceHasNone) {
  StartServer({});
  qelc::Client first;
  const std::uint64_t handle = first.handle();
  qelc::Client second(std::move(first));
  EXPECT_EQ(second.handle(), handle);
  EXPECT_FALSE(first.valid());
  const qelc::Result none = first.get_address(m_socket, "127.0.0.1", m_server.Port());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error, 0u) << "an unknown handle sets no value";
  qelc::Client third;
  third = std::move(second);
  EXPECT_EQ(third.handle(), handle);
  EXPECT_TRUE(third.get_address(m_socket, "127.0.0.1", m_server.Port()));
  // The handle that third held before is freed: the library no longer knows it.
  EXPECT_EQ(QELC_Shutdown(handle + 1), 0);
}

}  // namespace

// The whole response path: a real QELC_GetAddress on a loopback socket gets
// the fuzz input as the server's first answer and a good answer right behind
// it, so that every input is answered at once. The result, the last-error
// value, the outputs and the phrase read back through the export must be
// what the wire format says of the first answer.
//
// Input: one control byte, then the datagram. Control bit 0 clear: bytes 4 to
// 19 of the datagram are replaced by the request's transaction ID, so that it
// matches; set: they stay as given.
//
// The sockets go through the platform layer, so that the same target runs as
// a libFuzzer program and, replaying the corpus, on every target.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/os_net.h"
#include "qelclient.h"
#include "tests/support/loopback.h"
#include "wire_reading.h"

namespace {

using FuzzCheck::Mismatch;
using NetTest::Loopback;

constexpr std::uint32_t kSentinel = 0x0BADF00D;
constexpr std::uint32_t kGoodAddress = 0xCB00714D;  // 203.0.113.77
constexpr std::uint16_t kGoodPort = 4242;
constexpr std::size_t kLargestDatagram = 2048;

// The server side: answers each request with the current input, then with
// a good Binding Response, both carrying the request's transaction ID.
class CLoopbackServer {
 public:
  CLoopbackServer() {
    m_socket = Bound(&m_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~CLoopbackServer() {
    // The blocking receive ends with a datagram of the server's own.
    m_stop = true;
    const Os::SOCKADDR_IN self = Loopback(m_port);
    Os::sendto(m_socket, "stop", 4, 0, reinterpret_cast<const Os::SOCKADDR*>(&self), sizeof self);
    m_thread.join();
    Os::closesocket(m_socket);
  }

  std::uint16_t Port() const { return m_port; }

  void SetAnswer(const std::uint8_t* bytes, std::size_t size, bool keepId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer.assign(bytes, bytes + size);
    m_keepId = keepId;
  }

  // The answer as last sent, and the request's transaction ID.
  void LastExchange(std::vector<std::uint8_t>* sent, std::uint8_t id[16]) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *sent = m_sent;
    std::memcpy(id, m_id, 16);
  }

  static Os::SOCKET Bound(std::uint16_t* port) {
    const Os::SOCKET s = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
    Os::SOCKADDR_IN address = Loopback(0);
    int length = sizeof address;
    if (s == Os::INVALID_SOCKET || Os::bind(s, reinterpret_cast<Os::SOCKADDR*>(&address), sizeof address) != 0 ||
        Os::getsockname(s, reinterpret_cast<Os::SOCKADDR*>(&address), &length) != 0) {
      std::abort();
    }
    *port = Os::WS_ntohs(address.sin_port);
    return s;
  }

 private:
  void Serve() {
    // Ends by itself once the process is done with it.
    while (!m_stop) {
      char request[kLargestDatagram];
      Os::SOCKADDR_IN from{};
      int fromLength = sizeof from;
      const int got = Os::recvfrom(m_socket, request, sizeof request, 0, reinterpret_cast<Os::SOCKADDR*>(&from),
                                   &fromLength);
      if (got < 20) continue;
      std::vector<std::uint8_t> answer;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        answer = m_answer;
        if (!m_keepId && answer.size() >= 20) std::memcpy(answer.data() + 4, request + 4, 16);
        m_sent = answer;
        std::memcpy(m_id, request + 4, 16);
      }
      std::uint8_t good[32] = {0x01, 0x01, 0x00, 0x0C};
      std::memcpy(good + 4, request + 4, 16);
      const std::uint8_t mapped[12] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, kGoodPort >> 8, kGoodPort & 0xFF,
                                       kGoodAddress >> 24, (kGoodAddress >> 16) & 0xFF, (kGoodAddress >> 8) & 0xFF,
                                       kGoodAddress & 0xFF};
      std::memcpy(good + 20, mapped, sizeof mapped);
      const auto* to = reinterpret_cast<const Os::SOCKADDR*>(&from);
      Os::sendto(m_socket, reinterpret_cast<const char*>(answer.data()), static_cast<int>(answer.size()), 0, to,
                 fromLength);
      Os::sendto(m_socket, reinterpret_cast<const char*>(good), sizeof good, 0, to, fromLength);
    }
  }

  Os::SOCKET m_socket = Os::INVALID_SOCKET;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::uint8_t> m_answer;
  std::vector<std::uint8_t> m_sent;
  std::uint8_t m_id[16] = {};
  bool m_keepId = false;
  std::thread m_thread;
};

struct CWinsock {
  CWinsock() {
    if (Os::WSAStartup(0x0202) != 0) std::abort();
  }
  ~CWinsock() { Os::WSACleanup(); }
};

struct CSetup {
  CSetup() {
    if (QELC_Init(QELC_INTERFACE_VERSION, &handle) != 1) std::abort();
    std::uint16_t port = 0;
    host = CLoopbackServer::Bound(&port);
  }
  ~CSetup() {
    QELC_Free(handle);
    Os::closesocket(host);
  }
  // Answers left over from an earlier call would only be dropped, but they
  // are taken away so that each call starts the same way. The call hands the
  // socket back blocking; it is blocking again afterwards.
  void Drain() {
    Os::ULONG nonBlocking = 1;
    Os::ioctlsocket(host, Os::WS_FIONBIO, &nonBlocking);
    char scrap[4096];
    for (int i = 0; i < 64 && Os::recvfrom(host, scrap, sizeof scrap, 0, nullptr, nullptr) >= 0; ++i) {
    }
    Os::ULONG blocking = 0;
    Os::ioctlsocket(host, Os::WS_FIONBIO, &blocking);
  }
  CWinsock winsock;
  std::uint64_t handle = 0;
  Os::SOCKET host = Os::INVALID_SOCKET;
  CLoopbackServer server;
};

CSetup& Setup() {
  static CSetup setup;
  return setup;
}

struct CExpected {
  int result = 1;
  std::uint32_t error = 0;  // checked on failure only
  std::uint32_t address = kGoodAddress;
  std::uint16_t port = kGoodPort;
  bool phrase = false;  // a server error left its phrase
  std::u16string text;
};

// What the transaction makes of the first answer; the good one follows.
CExpected Judge(const std::vector<std::uint8_t>& sent, const std::uint8_t id[16]) {
  CExpected failed;
  failed.result = 0;
  failed.address = 0;
  failed.port = 0;
  if (sent.size() > kLargestDatagram) {
    failed.error = QELC_WSAEMSGSIZE;
    return failed;
  }
  // An empty or short datagram, another transaction's and an incomplete or
  // malformed one are dropped alike.
  CExpected good;
  if (sent.size() < 20 || std::memcmp(sent.data() + 4, id, 16) != 0) return good;
  const FuzzCheck::CWireReading reading = FuzzCheck::ReadDatagram(sent.data(), sent.size());
  if (reading.verdict != FuzzCheck::EVerdict::Complete) return good;
  if (reading.type == 0x0101) {
    good.address = reading.mapped.address;
    good.port = reading.mapped.port;
    return good;
  }
  if (reading.errorCode == 420) return good;  // passed over
  failed.error = QELC_ERROR_SERVER_BASE + reading.errorCode;
  failed.phrase = true;
  failed.text = FuzzCheck::HostPhrase(reading.phrase);
  return failed;
}

void CheckPhrase(std::uint64_t handle, const CExpected& expected) {
  std::uint32_t size = 12345;
  if (QELC_GetServerErrorPhrase(handle, nullptr, &size) != 1) Mismatch("phrase size query", 1, 0);
  if (!expected.phrase) {
    if (size != 0) Mismatch("phrase size without a server error", 0, size);
    return;
  }
  const std::uint32_t needed = static_cast<std::uint32_t>(2 * (expected.text.size() + 1));
  if (size != needed) Mismatch("phrase size", needed, size);
  std::vector<QELC_WCHAR> buffer(expected.text.size() + 2, QELC_WCHAR(0x7777));
  size = needed - 2;  // one character short: refused, buffer untouched
  if (QELC_GetServerErrorPhrase(handle, buffer.data(), &size) != 0) Mismatch("short buffer refused", 0, 1);
  if (size != needed) Mismatch("size after a short buffer", needed, size);
  if (buffer[0] != QELC_WCHAR(0x7777)) Mismatch("short buffer untouched", 0x7777, buffer[0]);
  size = needed + 2;
  if (QELC_GetServerErrorPhrase(handle, buffer.data(), &size) != 1) Mismatch("phrase copy", 1, 0);
  if (size != needed) Mismatch("size after the copy", needed, size);
  for (std::size_t i = 0; i <= expected.text.size(); ++i) {
    const char16_t want = i < expected.text.size() ? expected.text[i] : u'\0';
    if (static_cast<char16_t>(buffer[i]) != want) Mismatch("phrase unit", want, buffer[i]);
  }
  if (buffer[expected.text.size() + 1] != QELC_WCHAR(0x7777)) Mismatch("nothing past the terminator", 0x7777, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 + 4096) return 0;
  CSetup& setup = Setup();
  setup.Drain();
  setup.server.SetAnswer(data + 1, size - 1, (data[0] & 1) != 0);
  std::uint32_t address = 1;
  std::uint16_t port = 1;
  static const QELC_WCHAR kServer[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 0};
  Os::SetLastError(kSentinel);
  const int result = QELC_GetAddress(setup.handle, kServer, setup.server.Port(), setup.host, &address, &port);
  const std::uint32_t error = Os::GetLastError();

  std::vector<std::uint8_t> sent;
  std::uint8_t id[16];
  setup.server.LastExchange(&sent, id);
  const CExpected expected = Judge(sent, id);
  if (result != expected.result) Mismatch("result", expected.result, result);
  if (result == 0 && error != expected.error) Mismatch("last-error", expected.error, error);
  if (address != expected.address) Mismatch("address", expected.address, address);
  if (port != expected.port) Mismatch("port", expected.port, port);
  CheckPhrase(setup.handle, expected);
  return 0;
}

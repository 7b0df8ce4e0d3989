// The C++ example: one request through the installed RAII wrapper
// (qelclient.hpp), optionally cancelled from another thread after a delay.
//   qelc-example-cpp SERVER [PORT] [--cancel-after MS]
// Exit status: 0 with a mapping, 1 when the request failed, 3 when it was
// cancelled, 2 on bad usage.
#include <qelclient.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

// A decimal number up to max, nothing else: strtoul alone takes "3478abc",
// " 5" and "-1", and "abc" as 0.
bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  unsigned long port = 3478;
  long cancel_after_ms = -1;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long ms = 0;
    if (arg == "--cancel-after") {
      usage |= i + 1 >= argc || !parse_number(argv[++i], 600000, ms);
      cancel_after_ms = static_cast<long>(ms);
    } else if (server.empty()) {
      server = arg;
    } else {
      usage |= !parse_number(arg, 65535, port);
    }
  }
  if (usage || server.empty() || port == 0) {
    std::cerr << "usage: " << argv[0] << " SERVER [PORT] [--cancel-after MS]\n";
    return 2;
  }

  qelc::Client client;
  if (!client.valid()) {
    std::cerr << "QELC_Init failed: " << client.error() << "\n";
    return 1;
  }
  const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) return 1;

  std::thread canceller;
  if (cancel_after_ms >= 0) {
    canceller = std::thread([&client, cancel_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
      client.shutdown();
    });
  }
  const qelc::Result result = client.get_address(sock, server, static_cast<std::uint16_t>(port));
  if (canceller.joinable()) canceller.join();
  close(sock);

  if (result.ok) {
    std::cout << "mapped " << result.mapping.address_text() << ":" << result.mapping.port << "\n";
    return 0;
  }
  if (result.error == QELC_ERROR_INTERRUPTED) {
    std::cout << "cancelled\n";
    return 3;
  }
  std::cout << "failed: last-error " << result.error << " " << result.error_name() << ": " << result.error_meaning()
            << "\n";
  if (result.server_error()) std::cout << "server error " << result.stun_code() << ": " << result.phrase_utf8() << "\n";
  return 1;
}

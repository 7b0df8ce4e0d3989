// The C++ example: one request through the RAII wrapper, optionally
// cancelled from another thread after a delay.
//   qelc-example-cpp SERVER [PORT] [--cancel-after MS]
// Exit status: 0 with a mapping, 1 when the request failed, 3 when it was
// cancelled, 2 on bad usage.
#include "qelclient.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string server;
  unsigned long port = 3478;
  long cancel_after_ms = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cancel-after" && i + 1 < argc) {
      cancel_after_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (server.empty()) {
      server = arg;
    } else {
      port = std::strtoul(arg.c_str(), nullptr, 10);
    }
  }
  if (server.empty() || port == 0 || port > 65535) {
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
    std::cout << "mapped " << result.address_text() << ":" << result.port << "\n";
    return 0;
  }
  if (result.error == QELC_ERROR_INTERRUPTED) {
    std::cout << "cancelled\n";
    return 3;
  }
  std::cout << "failed: last-error " << result.error << "\n";
  if (result.server_error()) {
    std::cout << "server error " << result.stun_code() << ": " << std::string(result.phrase.begin(), result.phrase.end())
              << "\n";
  }
  return 1;
}

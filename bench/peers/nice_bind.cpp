#include "nice_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stun/usages/bind.h>

namespace Suite {

bool NiceBindRun(std::uint16_t port, std::uint32_t& address, std::uint16_t& mappedPort) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage mapped{};
  socklen_t length = sizeof mapped;
  if (stun_usage_bind_run(reinterpret_cast<sockaddr*>(&server), sizeof server, &mapped, &length) !=
      STUN_USAGE_BIND_RETURN_SUCCESS) {
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&mapped);
  address = ntohl(in->sin_addr.s_addr);
  mappedPort = ntohs(in->sin_port);
  return true;
}

}  // namespace Suite

// The loopback address as the platform layer's sockets take it; without
// GoogleTest, so that the fuzz targets' replay and libFuzzer builds share it.
#pragma once

#include <cstdint>

#include "platform/os_net.h"

namespace NetTest {

constexpr std::uint32_t kLoopback = 0x7F000001;

inline Os::SOCKADDR_IN Loopback(std::uint16_t port) {
  Os::SOCKADDR_IN address{};
  address.sin_family = Os::WS_AF_INET;
  address.sin_port = Os::WS_htons(port);
  address.sin_address = Os::WS_htonl(kLoopback);
  return address;
}

}  // namespace NetTest

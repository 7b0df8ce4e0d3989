// libnice's blocking binding usage: the peer a host could call instead of us.
#pragma once

#include <cstdint>

namespace Suite {

// One binding request to 127.0.0.1:port; true with the mapped address.
bool NiceBindRun(std::uint16_t port, std::uint32_t& address, std::uint16_t& mappedPort);

}  // namespace Suite

// The probe's own UDP exchanges, beside the library's: for the diagnosis of
// a failure and for the NAT tests after the first one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

struct Reply {
  bool answered = false;
  StunKit::Endpoint from;
  std::vector<std::uint8_t> bytes;
};

using StunKit::CloseSocket;
using StunKit::kNoSocket;
using StunKit::Socket;

// A UDP socket, bound to the address (and port) when one is given.
// kNoSocket with a message in error.
Socket OpenSocket(const std::string& localAddress, std::uint16_t localPort, std::string& error);
// The socket's local address and port; for an unbound or wildcard socket, the
// address the system would send to the server from.
StunKit::Endpoint LocalEndpoint(Socket fd, const StunKit::Endpoint& toward);
std::string LocalText(Socket fd);

// The first IPv4 address of a name.
bool Resolve(const std::string& host, std::uint32_t& address, std::string& error);

// 16 bytes from the system's random source.
void RandomId(std::uint8_t* id);

// Sends the request and resends it (after 100, 200, 400 ms, ...) until an
// answer with its transaction ID arrives from anywhere or waitMs have passed.
Reply Transact(Socket fd, const StunKit::Endpoint& to, const std::vector<std::uint8_t>& request, unsigned waitMs);

// One classic and one newer-format request from a socket of its own.
Diagnosis Diagnose(const std::string& localAddress, const StunKit::Endpoint& server, unsigned waitMs);

}  // namespace Probe

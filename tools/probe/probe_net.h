// The probe's own UDP exchanges, beside the library's: for the diagnosis of
// a failure and for the NAT tests after the first one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/probe/probe_transact.h"
#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

struct Reply {
  bool answered = false;
  StunKit::Endpoint from;
  std::vector<std::uint8_t> bytes;
};

// How an answer (or its lack) reads: by the classic rules, or the newer
// format's.
Exchange JudgeReply(const Reply& reply, bool newer);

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

// One datagram to `to`; a failed send shows as a missing answer.
void SendDatagram(Socket fd, const StunKit::Endpoint& to, const std::vector<std::uint8_t>& bytes);
// One waiting datagram, without blocking; false when none is left. An ICMP
// error for an earlier send reads as an empty datagram.
bool ReceiveDatagram(Socket fd, std::vector<std::uint8_t>& bytes, StunKit::Endpoint* from = nullptr);

// A request of the given form, with a fresh transaction ID; change holds
// CHANGE-REQUEST's flags (the ClassicChangeRequest form carries the attribute
// even with flags 0).
std::vector<std::uint8_t> FormRequest(Form form, std::uint32_t change);

// A transaction's first answer, as the judgements read it.
Reply ReplyOf(const Transaction& t);

// The three forms of binding request to each server, each from a socket of
// its own, all within one wait of waitMs.
std::vector<Diagnosis> Diagnose(const std::string& localAddress, const std::vector<StunKit::Endpoint>& servers,
                                unsigned waitMs);

}  // namespace Probe

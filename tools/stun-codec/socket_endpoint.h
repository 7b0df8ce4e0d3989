// The sockets of the server and the probe, over BSD sockets on Linux and
// Winsock 2 on Windows (socket_posix.cpp, socket_win32.cpp): every socket
// call the tools make goes through here, with endpoints in host byte order,
// so that their logic is one code for both systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/stun-codec/stun_kit.h"

namespace StunKit {

#if defined(_WIN32)
using Socket = std::uintptr_t;  // SOCKET
constexpr Socket kNoSocket = ~static_cast<Socket>(0);
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

// Once per process before any other call here (WSAStartup on Windows).
// False with a message in error.
bool StartNetworking(std::string& error);

// The reason for the last failed call here, as the system words it.
std::string LastSocketError();

// A UDP socket over IPv4, not inherited by child processes. On Windows an
// ICMP error of an earlier send does not fail the next receive, as on Linux.
Socket OpenUdp();
void CloseSocket(Socket s);
bool SetNonBlocking(Socket s);
bool Bind(Socket s, const Endpoint& local);
// Binds one of the server's sockets, which hold each port on two addresses:
// Linux and Windows allow that as it is; under Wine, which refuses a port
// that another address holds, every such socket must share its port.
bool BindPaired(Socket s, const Endpoint& local);
bool Connect(Socket s, const Endpoint& peer);
// The socket's own address and port; false when the system cannot tell.
bool LocalEndpointOf(Socket s, Endpoint& local);

// Sends one datagram; false when the system refused it.
bool SendTo(Socket s, const std::uint8_t* bytes, std::size_t length, const Endpoint& to);
// Reads one datagram that is there, without waiting: its length, or
// kNothingWaiting, or kErrorRead when the socket reported an error instead
// (an ICMP error of an earlier send; more datagrams may wait behind it).
constexpr long kNothingWaiting = -1;
constexpr long kErrorRead = -2;
long ReceiveFrom(Socket s, std::uint8_t* buffer, std::size_t size, Endpoint& from);

// For a socket bound to 0.0.0.0: each datagram then tells the address it
// was sent to, and an answer can leave from that address.
bool ReportDestination(Socket s);
// As ReceiveFrom; destination is left as it was when the datagram does not tell.
long ReceiveWithDestination(Socket s, std::uint8_t* buffer, std::size_t size, Endpoint& from,
                            std::uint32_t& destination);
bool SendFromAddress(Socket s, const std::uint8_t* bytes, std::size_t length, const Endpoint& to,
                     std::uint32_t sourceAddress);

// Waits up to timeoutMs (negative: without end) until one of the sockets can
// be read (a datagram or an error waits); readable[i] tells which. The
// number of readable sockets, 0 on timeout, -1 on an error (an interrupted
// wait counts as a timeout).
int WaitReadable(const Socket* sockets, std::size_t count, int timeoutMs, bool* readable);

// A dotted IPv4 address, and the first IPv4 address of a name.
bool ParseAddress(const std::string& text, std::uint32_t& address);
bool ResolveAddress(const std::string& host, std::uint32_t& address, std::string& error);

// A monotonic clock in milliseconds.
std::uint64_t NowMs();
// Has the system stamp each datagram as it arrives, where it can, for
// ArrivalMs: false where it cannot.
bool StampArrivals(Socket s);
// When the datagram last read from the socket arrived, on NowMs's clock:
// the system's stamp where StampArrivals took, NowMs() otherwise. A log
// that stamps requests so is not skewed by how late a busy machine let the
// reader run.
std::uint64_t ArrivalMs(Socket s);
// Bytes from the system's random source; false when it gave too few.
bool RandomBytes(std::uint8_t* out, std::size_t length);

// Ctrl+C, SIGINT and SIGTERM make the returned socket-like handle readable
// (for WaitReadable), so that a wait ends at once. kNoSocket on failure.
Socket StopRequests();
// Makes that handle readable from the program itself, as a signal would.
void RequestStop();

}  // namespace StunKit

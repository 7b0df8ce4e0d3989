#include "tools/probe/probe_output.h"

#include <cstdio>

#include "qelclient.h"

namespace Probe {
namespace {

struct Known {
  std::uint32_t code;
  const char* name;
  const char* meaning;
};

constexpr Known kKnown[] = {
    {0, "ERROR_SUCCESS", "no reason given (for a name that resolves to 0.0.0.0, for one)"},
    {QELC_ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "the request could not be built"},
    {QELC_ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "an argument was invalid"},
    {QELC_ERROR_INTERNAL_ERROR, "ERROR_INTERNAL_ERROR", "the library met an unexpected condition"},
    {QELC_ERROR_INTERRUPTED, "QELC_ERROR_INTERRUPTED", "the request was interrupted"},
    {QELC_ERROR_NO_ANSWER, "QELC_ERROR_NO_ANSWER", "no usable answer before the retransmissions ran out"},
    {QELC_WSAEINTR, "WSAEINTR", "a socket call was interrupted"},
    {QELC_WSAEACCES, "WSAEACCES", "permission denied"},
    {QELC_WSAEFAULT, "WSAEFAULT", "bad address"},
    {QELC_WSAEINVAL, "WSAEINVAL", "invalid argument to a socket call"},
    {QELC_WSAEWOULDBLOCK, "WSAEWOULDBLOCK", "the socket had nothing to read"},
    {QELC_WSAENOTSOCK, "WSAENOTSOCK", "not a socket"},
    {QELC_WSAEMSGSIZE, "WSAEMSGSIZE", "a datagram larger than 2048 bytes arrived"},
    {QELC_WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT", "address family not supported"},
    {QELC_WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL", "address not available"},
    {QELC_WSAENETDOWN, "WSAENETDOWN", "the network is down"},
    {QELC_WSAENETUNREACH, "WSAENETUNREACH", "the network is unreachable"},
    {QELC_WSAECONNRESET, "WSAECONNRESET", "the server's port is unreachable (ICMP port unreachable)"},
    {QELC_WSAENOBUFS, "WSAENOBUFS", "no buffer space"},
    {QELC_WSAEHOSTUNREACH, "WSAEHOSTUNREACH", "the host is unreachable"},
    {QELC_WSANOTINITIALISED, "WSANOTINITIALISED", "Windows Sockets are not initialised"},
    {QELC_WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND", "the server name does not resolve"},
    {QELC_WSATRY_AGAIN, "WSATRY_AGAIN", "name resolution failed for now; try again"},
    {QELC_WSANO_RECOVERY, "WSANO_RECOVERY", "name resolution failed"},
    {QELC_WSANO_DATA, "WSANO_DATA", "the name has no IPv4 address"},
    {QELC_WSATYPE_NOT_FOUND, "WSATYPE_NOT_FOUND", "service type not found"},
};

bool IsServerError(std::uint32_t code) {
  return code >= QELC_ERROR_SERVER_FIRST && code <= QELC_ERROR_SERVER_LAST;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string AddressText(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

std::string ErrorName(std::uint32_t code) {
  if (IsServerError(code)) return "QELC_ERROR_SERVER_BASE+" + std::to_string(code - QELC_ERROR_SERVER_BASE);
  for (const auto& k : kKnown)
    if (k.code == code) return k.name;
  return "unknown";
}

std::string ErrorMeaning(std::uint32_t code) {
  if (IsServerError(code)) return "the server answered with error " + std::to_string(code - QELC_ERROR_SERVER_BASE);
  for (const auto& k : kKnown)
    if (k.code == code) return k.meaning;
  return "an error of the operating system";
}

void PrintMapping(bool json, const std::string& server, std::uint16_t serverPort, const std::string& local,
                  std::uint32_t address, std::uint16_t port) {
  if (json) {
    std::printf("{\"ok\": true, \"server\": %s, \"server_port\": %u, \"local\": %s, \"address\": \"%s\", \"port\": %u}\n",
                JsonString(server).c_str(), serverPort, JsonString(local).c_str(), AddressText(address).c_str(), port);
  } else {
    std::printf("mapped address %s:%u (local socket %s, server %s:%u)\n", AddressText(address).c_str(), port,
                local.c_str(), server.c_str(), serverPort);
  }
}

void PrintFailure(bool json, const std::string& server, std::uint16_t serverPort, std::uint32_t code, bool hasPhrase,
                  const std::string& phrase) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  if (json) {
    std::printf("{\"ok\": false, \"server\": %s, \"server_port\": %u, \"error\": %u, \"error_hex\": \"%s\", "
                "\"name\": %s, \"meaning\": %s",
                JsonString(server).c_str(), serverPort, code, hex, JsonString(ErrorName(code)).c_str(),
                JsonString(ErrorMeaning(code)).c_str());
    if (hasPhrase) std::printf(", \"phrase\": %s", JsonString(phrase).c_str());
    std::printf("}\n");
  } else {
    std::printf("request to %s:%u failed: %s (%u) %s: %s", server.c_str(), serverPort, hex, code,
                ErrorName(code).c_str(), ErrorMeaning(code).c_str());
    if (hasPhrase) std::printf("; server's phrase: \"%s\"", phrase.c_str());
    std::printf("\n");
  }
}

}  // namespace Probe

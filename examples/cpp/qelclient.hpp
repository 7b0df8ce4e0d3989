// A small RAII wrapper over the QELClient C interface: a Client owns one
// handle and frees it when it goes out of scope; get_address returns the
// mapping or the failure with its code and, for a server's error answer,
// the reason phrase.
#pragma once

#include <qelclient.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qelc {

struct Result {
  bool ok = false;
  std::uint32_t address = 0;  // host byte order: 192.0.2.1 is 0xC0000201
  std::uint16_t port = 0;
  std::uint32_t error = 0;    // the last-error value when !ok
  std::u16string phrase;      // the server's reason phrase after an error answer

  bool server_error() const { return error >= QELC_ERROR_SERVER_FIRST && error <= QELC_ERROR_SERVER_LAST; }
  unsigned stun_code() const { return server_error() ? error - QELC_ERROR_SERVER_BASE : 0; }
  std::string address_text() const {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
  }
};

inline std::uint32_t last_error() {
#if defined(_WIN32)
  return static_cast<std::uint32_t>(GetLastError());
#else
  return QELC_GetLastError();
#endif
}

inline void set_last_error(std::uint32_t error) {
#if defined(_WIN32)
  SetLastError(error);
#else
  QELC_SetLastError(error);
#endif
}

class Client {
 public:
  // valid() tells whether the library gave a handle; error() why not.
  Client() {
    if (!QELC_Init(QELC_INTERFACE_VERSION, &m_handle)) {
      m_handle = 0;
      m_error = last_error();
    }
  }
  ~Client() {
    // Returns at once; a request still running on another thread keeps the
    // instance alive until it returns.
    if (m_handle != 0) QELC_Free(m_handle);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : m_handle(std::exchange(other.m_handle, 0)), m_error(other.m_error) {}
  Client& operator=(Client&& other) noexcept {
    if (this != &other) {
      if (m_handle != 0) QELC_Free(m_handle);
      m_handle = std::exchange(other.m_handle, 0);
      m_error = other.m_error;
    }
    return *this;
  }

  bool valid() const { return m_handle != 0; }
  std::uint32_t error() const { return m_error; }

  // Blocks for the name lookup and up to 9.5 s of retransmissions; the
  // socket is handed back open and in blocking mode. The server name is
  // taken as ASCII (a host name or dotted address).
  Result get_address(QELC_SOCKET sock, std::string_view server, std::uint16_t port = 3478) const {
    std::u16string wide(server.begin(), server.end());
    std::basic_string<QELC_WCHAR> name(wide.begin(), wide.end());
    Result result;
    set_last_error(0);
    result.ok = QELC_GetAddress(m_handle, name.c_str(), port, sock, &result.address, &result.port) == 1;
    if (!result.ok) {
      result.error = last_error();
      if (result.server_error()) result.phrase = phrase();
    }
    return result;
  }

  // Ends the requests running on this client, from any thread, and makes
  // every later one end at its first wait: a client cannot be restarted.
  bool shutdown() const { return QELC_Shutdown(m_handle) == 1; }

 private:
  std::u16string phrase() const {
    std::uint32_t size = 0;
    if (!QELC_GetServerErrorPhrase(m_handle, nullptr, &size) || size < sizeof(QELC_WCHAR)) return {};
    std::basic_string<QELC_WCHAR> text(size / sizeof(QELC_WCHAR), 0);
    if (!QELC_GetServerErrorPhrase(m_handle, text.data(), &size)) return {};
    text.resize(size / sizeof(QELC_WCHAR) - 1);  // without the terminator
    return std::u16string(text.begin(), text.end());
  }

  std::uint64_t m_handle = 0;
  std::uint32_t m_error = 0;
};

}  // namespace qelc

// qelclient.hpp: a header-only C++17 layer over qelclient.h.
//
//   qelc::Client client;                          // owns one handle, frees it
//   qelc::Result r = client.get_address(sock, "stun.example.net", 3478);
//   if (r) use(r.mapping.address, r.mapping.port);
//   else   report(r.error_name(), r.error_meaning(), r.phrase_utf8());
//
// Nothing here throws but std::bad_alloc, when a server name or a phrase
// cannot be copied; a failure of the library is a Result, never an
// exception. The server name is given as UTF-8 (std::string_view, a
// literal) or as the library's UTF-16 text (QELC_WCHAR: char16_t on Linux,
// wchar_t on Windows).
#ifndef QELCLIENT_HPP
#define QELCLIENT_HPP

// std::string_view needs C++17: said plainly here rather than as an error
// deep in <string_view>. MSVC reports 199711L unless /Zc:__cplusplus.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "qelclient.hpp needs C++17 or later (-std=c++17, /std:c++17); qelclient.h alone works in C89 and C++"
#endif

#if defined(_WIN32)
// winsock2.h before windows.h, as a host that uses sockets has them.
#include <winsock2.h>
#include <windows.h>
#endif

#include <qelclient.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qelc {

using wstring = std::basic_string<QELC_WCHAR>;
using wstring_view = std::basic_string_view<QELC_WCHAR>;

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

// Widens UTF-8 to UTF-16 into out. False, with out emptied, for text that
// is not well-formed UTF-8 (a stray or missing continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF) or that holds a NUL,
// which would end the name early.
inline bool widen_utf8(std::string_view text, wstring& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead == 0) {
      out.clear();
      return false;
    } else if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu;
      extra = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u;
      extra = 3;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      out.clear();
      return false;
    }
    if (text.size() - i <= extra) {
      out.clear();
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
        out.clear();
        return false;
      }
      cp = cp << 6 | (b & 0x3Fu);
    }
    i += extra + 1;
    if (cp < 0x10000) {
      out.push_back(static_cast<QELC_WCHAR>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<QELC_WCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<QELC_WCHAR>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return true;
}

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
inline std::string narrow_utf16(wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = static_cast<std::uint16_t>(text[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      const std::uint32_t next = static_cast<std::uint16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The public address and port a NAT gave the socket, in host byte order.
struct Mapping {
  std::uint32_t address = 0;  // 192.0.2.1 is 0xC0000201
  std::uint16_t port = 0;

  std::string address_text() const {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
  }
};

// The outcome of one request: the mapping, or the last-error value and,
// after a server's error answer, its reason phrase.
struct Result {
  bool ok = false;
  Mapping mapping;           // set when ok (and when the answer came but the socket was not handed back)
  std::uint32_t error = 0;   // the last-error value when !ok; 0 when the library left none
  wstring phrase;            // the server's reason phrase, as sent (often padded with spaces)
  bool invalid_name = false; // the UTF-8 server name was refused before any request (error is 87)

  explicit operator bool() const { return ok; }
  bool server_error() const {
    return !ok && error >= static_cast<std::uint32_t>(QELC_ERROR_SERVER_FIRST) &&
           error <= static_cast<std::uint32_t>(QELC_ERROR_SERVER_LAST);
  }
  // The STUN error code (401, ...) of a server's error answer, else 0.
  unsigned stun_code() const { return server_error() ? error - QELC_ERROR_SERVER_BASE : 0; }
  const char* error_name() const { return ok ? "" : QELC_ErrorName(error); }
  const char* error_meaning() const {
    if (ok) return "";
    return invalid_name ? "the server name is not well-formed UTF-8 or holds a NUL" : QELC_ErrorMeaning(error);
  }
  std::string phrase_utf8() const { return narrow_utf16(phrase); }
};

// One client handle. Movable, not copyable; the destructor frees the handle
// and returns at once (a request still running on another thread keeps the
// instance alive until it returns: call shutdown() first to end it).
class Client {
 public:
  // valid() tells whether the library gave a handle; error() why not.
  Client() noexcept {
    set_last_error(0);
    if (!QELC_Init(QELC_INTERFACE_VERSION, &m_handle)) {
      m_handle = 0;
      m_error = last_error();
    }
  }
  ~Client() { reset(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : m_handle(std::exchange(other.m_handle, 0)), m_error(other.m_error) {}
  Client& operator=(Client&& other) noexcept {
    if (this != &other) {
      reset();
      m_handle = std::exchange(other.m_handle, 0);
      m_error = other.m_error;
    }
    return *this;
  }

  bool valid() const noexcept { return m_handle != 0; }
  std::uint32_t error() const noexcept { return m_error; }
  std::uint64_t handle() const noexcept { return m_handle; }

  // One binding request from sock (bound or not) to the server: blocks for
  // the name lookup and up to 9.5 s of retransmissions, and hands the socket
  // back open and in blocking mode. On a client that is not valid() it fails
  // with error 0, as for an unknown handle.
  Result get_address(QELC_SOCKET sock, const QELC_WCHAR* server, std::uint16_t port = 3478) const {
    Result result;
    set_last_error(0);
    result.ok = QELC_GetAddress(m_handle, server, port, sock, &result.mapping.address, &result.mapping.port) == 1;
    if (!result.ok) {
      result.error = last_error();
      if (result.server_error()) result.phrase = phrase();
    }
    return result;
  }
  Result get_address(QELC_SOCKET sock, wstring_view server, std::uint16_t port = 3478) const {
    const wstring name(server);  // the library takes a terminated string
    if (name.find(QELC_WCHAR(0)) != wstring::npos) return refused_name();
    return get_address(sock, name.c_str(), port);
  }
  // The server name as UTF-8; text that is not well-formed UTF-8 or holds
  // a NUL is refused with invalid_name set and error 87, without a request.
  Result get_address(QELC_SOCKET sock, std::string_view server, std::uint16_t port = 3478) const {
    wstring name;
    if (!widen_utf8(server, name)) return refused_name();
    return get_address(sock, name.c_str(), port);
  }
  Result get_address(QELC_SOCKET sock, const char* server, std::uint16_t port = 3478) const {
    if (server == nullptr) return get_address(sock, static_cast<const QELC_WCHAR*>(nullptr), port);
    return get_address(sock, std::string_view(server), port);
  }

  // Ends the requests running on this client, from any thread, and makes
  // every later one end at its first wait: a client cannot be restarted.
  bool shutdown() const noexcept { return QELC_Shutdown(m_handle) == 1; }

 private:
  static Result refused_name() {
    Result result;
    result.error = QELC_ERROR_INVALID_PARAMETER;
    result.invalid_name = true;
    return result;
  }

  wstring phrase() const {
    std::uint32_t size = 0;
    if (!QELC_GetServerErrorPhrase(m_handle, nullptr, &size) || size < sizeof(QELC_WCHAR)) return {};
    wstring text(size / sizeof(QELC_WCHAR), QELC_WCHAR(0));
    // Another request on this client may have stored a longer phrase
    // meanwhile; that copy then fails and leaves no phrase.
    if (!QELC_GetServerErrorPhrase(m_handle, &text[0], &size)) return {};
    text.resize(size / sizeof(QELC_WCHAR) - 1);  // without the terminator
    return text;
  }

  void reset() noexcept {
    if (m_handle != 0) QELC_Free(m_handle);
    m_handle = 0;
  }

  std::uint64_t m_handle = 0;
  std::uint32_t m_error = 0;
};

}  // namespace qelc

#endif  // QELCLIENT_HPP

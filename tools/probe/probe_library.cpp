/*
 * Makes one address request through the library on the caller's socket and turns the outcome into
 * a LibraryResult. The server name goes in as UTF-16 and the server's error phrase comes back as
 * UTF-8, so a converter for each direction sits beside the request. With a timeout set, a timer
 * thread shares a flag, a mutex and a condition variable with the calling thread and shuts the
 * instance down if the request is still running. The instance must outlive that thread, so the
 * join comes before QELC_Free.
 */
#include "tools/probe/probe_library.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qelclient.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace Probe {
namespace {

// The library's last-error value: Windows keeps it per thread itself, the
// shared library on Linux beside its exports.
#if defined(_WIN32)
void SetLibraryError(std::uint32_t code) { ::SetLastError(code); }
std::uint32_t LibraryError() { return ::GetLastError(); }
#else
void SetLibraryError(std::uint32_t code) { QELC_SetLastError(code); }
std::uint32_t LibraryError() { return QELC_GetLastError(); }
#endif

// The library's UTF-16 text: char16_t on Linux, the same units as wchar_t on Windows.
static_assert(sizeof(QELC_WCHAR) == sizeof(char16_t), "UTF-16 units");
const QELC_WCHAR* Wide(const char16_t* text) { return reinterpret_cast<const QELC_WCHAR*>(text); }
QELC_WCHAR* Wide(char16_t* text) { return reinterpret_cast<QELC_WCHAR*>(text); }

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    int len = 1;
    if (b >= 0xF0) { cp = b & 0x07; len = 4; }
    else if (b >= 0xE0) { cp = b & 0x0F; len = 3; }
    else if (b >= 0xC0) { cp = b & 0x1F; len = 2; }
    // A sequence cut short by the end of the text gives U+FFFD for its lead byte and moves on by
    // one byte, so the loop below never reads past the end.
    if (i + static_cast<std::size_t>(len) > text.size()) { cp = 0xFFFD; len = 1; }
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string Utf8(const char16_t* text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t cp = text[i];
    // A high surrogate is joined only with a low one right after it; the ++i then consumes both
    // units.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The phrase of the last server error, if one is stored.
bool ReadPhrase(std::uint64_t client, std::string& phrase) {
  std::uint32_t size = 0;
  // The call without a buffer only asks for the size, which is in bytes.
  if (!QELC_GetServerErrorPhrase(client, nullptr, &size) || size == 0) return false;
  std::vector<char16_t> buffer(size / 2 + 1, 0);
  if (!QELC_GetServerErrorPhrase(client, Wide(buffer.data()), &size)) return false;
  // Trailing zeros are dropped: 8 bytes holding three letters and a terminator count as 4 units,
  // then 3.
  std::size_t count = size / 2;
  while (count > 0 && buffer[count - 1] == 0) --count;
  phrase = Utf8(buffer.data(), count);
  return true;
}

}  // namespace

LibraryResult LibraryRequest(StunKit::Socket fd, const std::string& server, std::uint16_t port, unsigned timeoutMs) {
  LibraryResult r;
  std::uint64_t client = 0;
  if (!QELC_Init(QELC_INTERFACE_VERSION, &client)) {
    r.code = LibraryError();
    return r;
  }
  r.started = true;
  // The cancel event of an instance is never reset, so every request gets
  // an instance of its own.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool fired = false;
  std::thread timer;
  if (timeoutMs != 0) {
    try {
      timer = std::thread([&] {
        std::unique_lock<std::mutex> hold(lock);
        // False only when the time ran out with finished still unset; a request that ended before
        // this wait began returns at once.
        if (!done.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return finished; })) {
          fired = true;
          QELC_Shutdown(client);
        }
      });
    } catch (...) {
      // No thread: the request runs its own schedule out instead.
    }
  }
  const std::u16string name = Utf16(server);
  SetLibraryError(0);
  r.ok = QELC_GetAddress(client, Wide(name.c_str()), port, static_cast<QELC_SOCKET>(fd), &r.address, &r.port) != 0;
  // Read before the timer is joined or the phrase fetched, as later calls on this thread could
  // replace the code.
  r.code = LibraryError();
  if (timer.joinable()) {
    {
      std::lock_guard<std::mutex> hold(lock);
      finished = true;
    }
    done.notify_all();
    timer.join();
  }
  // A request that succeeded or failed for another reason just as the timer fired keeps its own
  // outcome. The join above makes fired readable without the lock.
  r.timedOut = fired && !r.ok && r.code == QELC_ERROR_INTERRUPTED;
  if (!r.ok) r.hasPhrase = ReadPhrase(client, r.phrase);
  QELC_Free(client);
  return r;
}

}  // namespace Probe

// qelc-probe: one binding request through the shipped library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qelclient.h"
#include "tools/probe/probe_options.h"
#include "tools/probe/probe_output.h"
#include "tools/probe/probe_server.h"

namespace {

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    int len = 1;
    if (b >= 0xF0) { cp = b & 0x07; len = 4; }
    else if (b >= 0xE0) { cp = b & 0x0F; len = 3; }
    else if (b >= 0xC0) { cp = b & 0x1F; len = 2; }
    if (i + static_cast<std::size_t>(len) > text.size()) { cp = 0xFFFD; len = 1; }
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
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
  if (!QELC_GetServerErrorPhrase(client, nullptr, &size) || size == 0) return false;
  std::vector<char16_t> buffer(size / 2 + 1, 0);
  if (!QELC_GetServerErrorPhrase(client, buffer.data(), &size)) return false;
  std::size_t count = size / 2;
  while (count > 0 && buffer[count - 1] == 0) --count;
  phrase = Utf8(buffer.data(), count);
  return true;
}

std::string LocalText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_port == 0) return "unbound";
  return Probe::AddressText(ntohl(sa.sin_addr.s_addr)) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  Probe::Options options;
  std::string error;
  bool help = false;
  if (!Probe::ParseOptions(argc, argv, options, error, help)) {
    std::fprintf(stderr, "qelc-probe: %s\n\n%s", error.c_str(), Probe::UsageText());
    return 2;
  }
  if (help) {
    std::fputs(Probe::UsageText(), stdout);
    return 0;
  }

  Probe::CBundledServer bundled;
  if (options.server.empty()) {
    if (!bundled.Start(argv[0], error)) {
      std::fprintf(stderr, "qelc-probe: %s\n", error.c_str());
      return 2;
    }
    options.server = "127.0.0.1";
    options.port = bundled.Port();
    if (!options.json) std::printf("started the bundled STUN server on 127.0.0.1:%u\n", options.port);
  }

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    std::perror("qelc-probe: socket");
    return 2;
  }
  if (!options.localAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.localPort);
    if (inet_pton(AF_INET, options.localAddress.c_str(), &local.sin_addr) != 1) {
      std::fprintf(stderr, "qelc-probe: not an IPv4 address: %s\n", options.localAddress.c_str());
      close(fd);
      return 2;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "qelc-probe: cannot bind %s:%u: %s\n", options.localAddress.c_str(), options.localPort,
                   std::strerror(errno));
      close(fd);
      return 2;
    }
  }

  std::uint64_t client = 0;
  if (!QELC_Init(QELC_INTERFACE_VERSION, &client)) {
    std::fprintf(stderr, "qelc-probe: QELC_Init failed (%u)\n", QELC_GetLastError());
    close(fd);
    return 2;
  }
  const std::u16string server = Utf16(options.server);
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  QELC_SetLastError(0);
  const int ok = QELC_GetAddress(client, server.c_str(), options.port, fd, &address, &port);
  const std::uint32_t code = QELC_GetLastError();
  int status = 0;
  if (ok) {
    Probe::PrintMapping(options.json, options.server, options.port, LocalText(fd), address, port);
  } else {
    std::string phrase;
    const bool hasPhrase = ReadPhrase(client, phrase);
    Probe::PrintFailure(options.json, options.server, options.port, code, hasPhrase, phrase);
    status = 1;
  }
  QELC_Free(client);
  close(fd);
  return status;
}

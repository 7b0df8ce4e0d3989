// The bundled STUN server, started on loopback for one run of the probe.
#pragma once

#include <cstdint>
#include <string>

namespace Probe {

class CBundledServer {
 public:
  CBundledServer() = default;
  ~CBundledServer();  // stops the server and removes its files
  CBundledServer(const CBundledServer&) = delete;
  CBundledServer& operator=(const CBundledServer&) = delete;

  // Starts qelc-stun-server from the probe's own directory on 127.0.0.1 with
  // a free port; with alternate, also on 127.0.0.2 for NAT discovery. False
  // with a message in error.
  bool Start(const char* argv0, bool alternate, std::string& error);
  std::uint16_t Port() const { return m_port; }

 private:
  std::intptr_t m_pid = -1;  // the process: a pid, or on Windows its handle
  std::string m_dir;
  std::uint16_t m_port = 0;
};

}  // namespace Probe

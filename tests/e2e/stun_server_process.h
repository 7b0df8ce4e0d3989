// Starts the project's STUN server as a separate process on loopback for one
// test, reads its request log and stops it again. Windows test builds under
// Wine start the native server binary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QelcTest {

// One line of the server's log for a Binding Request it received.
struct CServerRequest {
  std::uint64_t ms = 0;  // monotonic, from the server's start
  std::string from;      // "a.b.c.d:port"
  std::string id;        // transaction ID in hex
  std::string action;    // the answers it sent, e.g. "ok" or "error=420"
};

class CStunServerProcess {
 public:
  CStunServerProcess() = default;
  ~CStunServerProcess();  // stops the server
  CStunServerProcess(const CStunServerProcess&) = delete;
  CStunServerProcess& operator=(const CStunServerProcess&) = delete;

  // Runs the server on 127.0.0.1 with a free port and the given scripting
  // options (see qelc-stun-server --help). False with a message in error.
  bool Start(const std::vector<std::string>& options, std::string& error);
  void Stop();

  std::uint16_t Port() const { return m_port; }
  std::vector<CServerRequest> Requests() const;
  // Polls the log until at least count requests are in it (bounded by timeoutMs).
  std::vector<CServerRequest> WaitForRequests(std::size_t count, unsigned timeoutMs) const;

  // Where the server binary is expected; for messages.
  static std::string BinaryPath();

 private:
  std::string m_dir;  // native path of this server's files
  std::string m_token;
  std::uint16_t m_port = 0;
  long m_pid = -1;
};

// A free UDP port on 127.0.0.1 with nothing listening on it (bound, read,
// closed), for tests that need an unreachable port.
std::uint16_t UnusedLoopbackPort();

}  // namespace QelcTest

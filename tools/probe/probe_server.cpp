#include "tools/probe/probe_server.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

extern char** environ;

namespace Probe {
namespace {

std::string OwnDirectory(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(argv0);
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

}  // namespace

bool CBundledServer::Start(const char* argv0, bool alternate, std::string& error) {
  const std::string server = OwnDirectory(argv0) + "/qelc-stun-server";
  if (access(server.c_str(), X_OK) != 0) {
    error = "the bundled server " + server + " is missing; build the qelc-stun-server target";
    return false;
  }
  char dir[] = "/tmp/qelc-probe-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    error = "cannot create a temporary directory";
    return false;
  }
  m_dir = dir;
  const std::string portFile = m_dir + "/port";
  const std::string logFile = m_dir + "/log";
  // The lifetime is a safety net should the probe die before it stops the server.
  const char* args[] = {server.c_str(), "127.0.0.1:0", "--port-file", portFile.c_str(), "--log", logFile.c_str(),
                        "--lifetime", "60000", alternate ? "--alternate" : nullptr, "127.0.0.2", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, server.c_str(), &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start " + server;
    return false;
  }
  m_pid = pid;
  // Bounded: 5 s for the server to bind and write its port.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(portFile);
    unsigned port = 0;
    if (in >> port && port != 0 && port < 65536) {
      m_port = static_cast<std::uint16_t>(port);
      return true;
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      error = "the bundled server exited at start";
      return false;
    }
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  error = "the bundled server did not start within 5 s";
  return false;
}

CBundledServer::~CBundledServer() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  if (!m_dir.empty()) {
    std::remove((m_dir + "/port").c_str());
    std::remove((m_dir + "/log").c_str());
    rmdir(m_dir.c_str());
  }
}

}  // namespace Probe

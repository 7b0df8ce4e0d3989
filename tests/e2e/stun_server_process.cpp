#include "tests/e2e/stun_server_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os.h"
#include "platform/os_net.h"
#include "support/net_test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
extern char** environ;
#endif

#ifndef QELC_STUN_SERVER_BINARY
#error "QELC_STUN_SERVER_BINARY must name the native qelc-stun-server"
#endif
#ifndef QELC_TEST_TMP_DIR
#error "QELC_TEST_TMP_DIR must name a Unix directory for test files"
#endif

namespace QelcTest {
namespace {

// Unix paths as this process opens them: under Wine through drive Z:.
std::string Native(const std::string& unixPath) {
#if defined(_WIN32)
  std::string p = "Z:" + unixPath;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
#else
  return unixPath;
#endif
}

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string UniqueName() {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
#if defined(_WIN32)
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  char buf[96];
  std::snprintf(buf, sizeof buf, "srv-%lu-%u-%llx", pid, counter.fetch_add(1),
                static_cast<unsigned long long>(now));
  return buf;
}

bool MakeDirectory(const std::string& unixPath) {
#if defined(_WIN32)
  return CreateDirectoryA(Native(unixPath).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
#else
  return mkdir(unixPath.c_str(), 0700) == 0 || errno == EEXIST;
#endif
}

void SendDatagram(std::uint16_t port, const std::string& bytes) {
  const Os::SOCKET s = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
  if (s == Os::INVALID_SOCKET) return;
  const Os::SOCKADDR_IN to = NetTest::Loopback(port);
  Os::sendto(s, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<const Os::SOCKADDR*>(&to), sizeof to);
  Os::closesocket(s);
}

}  // namespace

std::string CStunServerProcess::BinaryPath() { return QELC_STUN_SERVER_BINARY; }

bool CStunServerProcess::Start(const std::vector<std::string>& options, std::string& error) {
  Os::WSAStartup(0x0202);
  const std::string root = QELC_TEST_TMP_DIR;
  MakeDirectory(root);
  const std::string dir = root + "/" + UniqueName();
  if (!MakeDirectory(dir)) {
    error = "cannot create " + dir;
    return false;
  }
  m_dir = dir;
  m_token = "quit-" + UniqueName();
  std::vector<std::string> args = {BinaryPath(), "127.0.0.1:0", "--port-file", dir + "/port", "--log", dir + "/log",
                                   "--quit-token", m_token, "--lifetime", "120000"};
  args.insert(args.end(), options.begin(), options.end());
  {
    std::ifstream probe(Native(BinaryPath()));
    if (!probe) {
      error = "the STUN server " + BinaryPath() + " is missing: build the native target qelc-stun-server first";
      return false;
    }
  }
#if defined(_WIN32)
  // Wine starts a Unix program given by its Z: path; the process handle it
  // returns cannot be waited on, so the server is stopped by its quit token.
  std::string command = "\"" + Native(BinaryPath()) + "\"";
  for (std::size_t i = 1; i < args.size(); ++i) command += " \"" + args[i] + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    error = "cannot start " + BinaryPath();
    return false;
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  m_pid = 0;
#else
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    error = "cannot start " + BinaryPath();
    return false;
  }
  m_pid = pid;
#endif
  // Bounded: 20 s, for a loaded machine and Wine's first process start.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(Native(dir + "/port"));
    unsigned port = 0;
    if (in >> port && port > 0 && port < 65536) {
      m_port = static_cast<std::uint16_t>(port);
      return true;
    }
#if !defined(_WIN32)
    int status = 0;
    if (waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG) == m_pid) {
      m_pid = -1;
      error = "the STUN server exited at start";
      return false;
    }
#endif
    SleepMs(10);
  }
  error = "the STUN server did not report its port within 20 s";
  Stop();
  return false;
}

void CStunServerProcess::Stop() {
  if (m_pid < 0) return;
  if (m_port != 0) SendDatagram(m_port, m_token);
#if !defined(_WIN32)
  // Bounded: the token normally ends it at once; then a signal.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    if (i == 100) kill(static_cast<pid_t>(m_pid), SIGTERM);
    SleepMs(10);
  }
  kill(static_cast<pid_t>(m_pid), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(m_pid), &status, 0);
#endif
  m_pid = -1;
}

CStunServerProcess::~CStunServerProcess() {
  Stop();
  if (!m_dir.empty()) {
    std::remove(Native(m_dir + "/port").c_str());
    std::remove(Native(m_dir + "/log").c_str());
#if defined(_WIN32)
    RemoveDirectoryA(Native(m_dir).c_str());
#else
    rmdir(m_dir.c_str());
#endif
  }
}

std::vector<CServerRequest> CStunServerProcess::Requests() const {
  std::vector<CServerRequest> requests;
  std::ifstream in(Native(m_dir + "/log"));
  std::string line;
  while (std::getline(in, line)) {
    // "<ms> request <n> from <a.b.c.d:port> id <hex> -> <action>"
    std::istringstream words(line);
    CServerRequest r;
    std::string word, n, fromWord, idWord, arrow;
    if (!(words >> r.ms >> word) || word != "request") continue;
    if (!(words >> n >> fromWord >> r.from >> idWord >> r.id >> arrow >> r.action)) continue;
    requests.push_back(r);
  }
  return requests;
}

std::vector<CServerRequest> CStunServerProcess::WaitForRequests(std::size_t count, unsigned timeoutMs) const {
  auto requests = Requests();
  for (unsigned waited = 0; requests.size() < count && waited < timeoutMs; waited += 10) {
    SleepMs(10);
    requests = Requests();
  }
  return requests;
}

std::uint16_t UnusedLoopbackPort() {
  Os::WSAStartup(0x0202);
  const Os::SOCKET s = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
  if (s == Os::INVALID_SOCKET) return 0;
  Os::SOCKADDR_IN sa{};
  sa.sin_family = Os::WS_AF_INET;
  sa.sin_address = Os::WS_htonl(0x7F000001);
  int len = sizeof sa;
  std::uint16_t port = 0;
  if (Os::bind(s, reinterpret_cast<Os::SOCKADDR*>(&sa), sizeof sa) == 0 &&
      Os::getsockname(s, reinterpret_cast<Os::SOCKADDR*>(&sa), &len) == 0) {
    port = Os::WS_ntohs(sa.sin_port);
  }
  Os::closesocket(s);
  return port;
}

}  // namespace QelcTest

// The bundled server on Windows: qelc-stun-server.exe from the probe's own
// folder, started with CreateProcess and ended with the probe.
#include "tools/probe/probe_server.h"

#include <windows.h>

#include <cstdio>
#include <fstream>

namespace Probe {
namespace {

std::string OwnDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::string self = n > 0 && n < sizeof path ? std::string(path, n) : std::string(".\\qelc-probe.exe");
  const auto slash = self.find_last_of("\\/");
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// One argument as CreateProcess's command line splits it back.
std::string Quoted(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

HANDLE Process(std::intptr_t pid) { return reinterpret_cast<HANDLE>(pid); }

}  // namespace

bool CBundledServer::Start(const char*, bool alternate, std::string& error) {
  const std::string server = OwnDirectory() + "\\qelc-stun-server.exe";
  if (GetFileAttributesA(server.c_str()) == INVALID_FILE_ATTRIBUTES) {
    error = "the bundled server " + server + " is missing; build the qelc-stun-server target";
    return false;
  }
  char temp[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof temp, temp);
  if (length == 0 || length >= sizeof temp) {
    error = "cannot find the temporary folder";
    return false;
  }
  std::string dir;
  for (unsigned attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
    const std::string candidate = std::string(temp) + "qelc-probe-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(GetTickCount() + attempt);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) dir = candidate;
  }
  if (dir.empty()) {
    error = "cannot create a temporary directory";
    return false;
  }
  m_dir = dir;
  const std::string portFile = m_dir + "\\port";
  const std::string logFile = m_dir + "\\log";
  // The lifetime is a safety net should the probe die before it stops the server.
  std::string command = Quoted(server) + " 127.0.0.1:0 --port-file " + Quoted(portFile) + " --log " +
                        Quoted(logFile) + " --lifetime 60000";
  if (alternate) command += " --alternate 127.0.0.2";

  // Its standard output goes nowhere; its errors reach the probe's.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = nul;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (startup.hStdError != nullptr && startup.hStdError != INVALID_HANDLE_VALUE)
    SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessA(server.c_str(), &command[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &info);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    error = "cannot start " + server + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(info.hThread);
  m_pid = reinterpret_cast<std::intptr_t>(info.hProcess);
  // Bounded: 5 s for the server to bind and write its port.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(portFile);
    unsigned port = 0;
    if (in >> port && port != 0 && port < 65536) {
      m_port = static_cast<std::uint16_t>(port);
      return true;
    }
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0) {
      CloseHandle(info.hProcess);
      m_pid = -1;
      error = "the bundled server exited at start";
      return false;
    }
    Sleep(10);
  }
  error = "the bundled server did not start within 5 s";
  return false;
}

CBundledServer::~CBundledServer() {
  if (m_pid != -1) {
    TerminateProcess(Process(m_pid), 0);
    WaitForSingleObject(Process(m_pid), 5000);
    CloseHandle(Process(m_pid));
  }
  if (!m_dir.empty()) {
    std::remove((m_dir + "\\port").c_str());
    std::remove((m_dir + "\\log").c_str());
    RemoveDirectoryA(m_dir.c_str());
  }
}

}  // namespace Probe

// The bundled server on Windows: qelc-stun-server.exe from the probe's own
// folder, started with CreateProcess and ended with the probe. Paths are
// wide and of any length: the zip may be unpacked anywhere, under a folder
// named in any script, and so may the temporary folder be.
#include "tools/probe/probe_server.h"

#include <windows.h>

#include <cstdio>

#include "tools/stun-codec/utf8_system.h"

namespace Probe {
namespace {

using StunKit::SystemPath;
using StunKit::Utf8;

// The probe's own folder, empty when it cannot be had.
std::wstring OwnDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);  // cut short: a longer buffer
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

std::wstring Variable(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
  if (n >= value.size()) {  // the size needed
    value.resize(n);
    n = GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
  }
  value.resize(n < value.size() ? n : 0);
  return value;
}

// The temporary folder, ending in a backslash. GetTempPathW gives up on one
// longer than MAX_PATH; TMP and TEMP, which it reads first, are then read here.
std::wstring TempDirectory() {
  std::wstring path(MAX_PATH + 1, L'\0');
  const DWORD n = GetTempPathW(static_cast<DWORD>(path.size()), &path[0]);
  if (n > 0 && n < path.size()) {
    path.resize(n);
    return path;
  }
  for (const wchar_t* name : {L"TMP", L"TEMP"}) {
    path = Variable(name);
    if (path.empty()) continue;
    if (path.back() != L'\\') path += L'\\';
    return path;
  }
  return std::wstring();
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

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                              message.back() == L'.')) {
    message.pop_back();
  }
  return "error " + std::to_string(code) + (message.empty() ? "" : ": " + Utf8(message));
}

HANDLE Process(std::intptr_t pid) { return reinterpret_cast<HANDLE>(pid); }

}  // namespace

bool CBundledServer::Start(const char*, bool alternate, std::string& error) {
  const std::wstring own = OwnDirectory();
  if (own.empty()) {
    error = "cannot find the probe's own folder (" + ErrorText(GetLastError()) + ")";
    return false;
  }
  const std::string server = Utf8(own) + "\\qelc-stun-server.exe";
  if (GetFileAttributesW(SystemPath(server).c_str()) == INVALID_FILE_ATTRIBUTES) {
    error = "the bundled server " + server +
            " is missing: it belongs beside qelc-probe.exe (unpack the whole zip), or name a STUN server to ask";
    return false;
  }
  const std::wstring temp = TempDirectory();
  if (temp.empty()) {
    error = "cannot find the temporary folder (" + ErrorText(GetLastError()) + "); check the TEMP variable";
    return false;
  }
  std::string dir;
  DWORD failure = 0;
  for (unsigned attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
    const std::string candidate = Utf8(temp) + "qelc-probe-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(GetTickCount() + attempt);
    if (CreateDirectoryW(SystemPath(candidate).c_str(), nullptr)) {
      dir = candidate;
    } else {
      failure = GetLastError();
    }
  }
  if (dir.empty()) {
    error = "cannot create a folder in the temporary folder " + Utf8(temp) + " (" + ErrorText(failure) +
            "); check the TEMP variable";
    return false;
  }
  m_dir = dir;
  const std::string portFile = m_dir + "\\port";
  const std::string logFile = m_dir + "\\log";
  // The lifetime is a safety net should the probe die before it stops the server.
  std::string command = Quoted(server) + " 127.0.0.1:0 --port-file " + Quoted(portFile) + " --log " +
                        Quoted(logFile) + " --lifetime 60000";
  if (alternate) command += " --alternate 127.0.0.2";
  std::wstring wideCommand = StunKit::Wide(command);

  // Its standard output goes nowhere; its errors reach the probe's.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = nul;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (startup.hStdError != nullptr && startup.hStdError != INVALID_HANDLE_VALUE)
    SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(SystemPath(server).c_str(), &wideCommand[0], nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  const DWORD startError = GetLastError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    error = "cannot start " + server + " (" + ErrorText(startError) + ")";
    return false;
  }
  CloseHandle(info.hThread);
  m_pid = reinterpret_cast<std::intptr_t>(info.hProcess);
  // Bounded: 5 s for the server to bind and write its port.
  for (int i = 0; i < 500; ++i) {
    if (std::FILE* in = StunKit::OpenFile(portFile, "rb")) {
      unsigned port = 0;
      const bool read = std::fscanf(in, "%u", &port) == 1;
      std::fclose(in);
      if (read && port != 0 && port < 65536) {
        m_port = static_cast<std::uint16_t>(port);
        return true;
      }
    }
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0) {
      CloseHandle(info.hProcess);
      m_pid = -1;
      error = "the bundled server exited at start; its messages are above";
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
    StunKit::RemoveFile(m_dir + "\\port");
    StunKit::RemoveFile(m_dir + "\\log");
    RemoveDirectoryW(SystemPath(m_dir).c_str());
  }
}

}  // namespace Probe

#include "tools/stun-codec/utf8_system.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include <cstdio>

namespace StunKit {

#if defined(_WIN32)

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], n, nullptr, nullptr);
  return utf8;
}

std::wstring SystemPath(const std::string& utf8) {
  std::wstring path = Wide(utf8);
  // CreateDirectory's limit is the lowest: MAX_PATH less a file name of 8.3.
  if (path.size() < MAX_PATH - 12 || path.compare(0, 4, L"\\\\?\\") == 0) return path;
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

CUtf8Arguments::CUtf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr && count == argc) {
    for (int i = 0; i < count; ++i) m_arguments.push_back(Utf8(wide[i]));
  } else {
    m_arguments.assign(argv, argv + argc);
  }
  if (wide != nullptr) LocalFree(wide);
  for (auto& argument : m_arguments) m_pointers.push_back(&argument[0]);
  m_pointers.push_back(nullptr);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return _wfopen(SystemPath(path).c_str(), Wide(mode).c_str());
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(SystemPath(path).c_str()) != 0; }

#else

CUtf8Arguments::CUtf8Arguments(int argc, char** argv) : m_arguments(argv, argv + argc) {
  for (auto& argument : m_arguments) m_pointers.push_back(&argument[0]);
  m_pointers.push_back(nullptr);
}

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
bool RenameReplacing(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

#endif

}  // namespace StunKit

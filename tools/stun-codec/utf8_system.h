// The tools' command line, paths and files in UTF-8 on every system. On
// Windows the narrow command line and the ANSI file calls lose every
// character outside the ANSI code page (a folder named 日本 becomes ??), so
// these go through the wide calls there, with paths of any length.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace StunKit {

// argv as UTF-8: on Windows rebuilt from the wide command line, elsewhere
// argv itself. Argv() lives as long as the object.
class CUtf8Arguments {
 public:
  CUtf8Arguments(int argc, char** argv);
  int Argc() const { return static_cast<int>(m_pointers.size()) - 1; }
  char** Argv() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_arguments;
  std::vector<char*> m_pointers;  // null-terminated, as argv
};

// std::fopen of a UTF-8 path.
std::FILE* OpenFile(const std::string& path, const char* mode);
// Renames from to to, replacing a file named to (std::rename on Windows
// refuses to).
bool RenameReplacing(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);

#if defined(_WIN32)
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
// A path the wide file calls take whatever its length: one longer than the
// classic limit made absolute and given the \\?\ prefix.
std::wstring SystemPath(const std::string& utf8);
#endif

}  // namespace StunKit

// The zip's tools unpacked under folders whose names the ANSI code page
// cannot spell: the probe finds and starts its bundled server there, with
// the temporary folder there too, and the server writes its --port-file
// there (also over an old one); and the temporary folder and the port file
// deeper than the classic path limit. (Windows starts no program from
// there, so the programs stay above it.)
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring g_probe, g_server, g_library, g_work;

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], n, nullptr, nullptr);
  return utf8;
}

// Wine runs us with Unix paths in argv (UTF-8); its Z: drive maps the root.
std::wstring NativePath(const char* path) {
  std::wstring wide = Wide(path);
  if (!wide.empty() && wide[0] == L'/') wide = L"Z:" + wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// The calls below take paths of any length in this form.
std::wstring Long(const std::wstring& path) { return path.size() < MAX_PATH - 12 ? path : L"\\\\?\\" + path; }

bool MakeFolders(const std::wstring& path) {
  for (std::size_t at = path.find(L'\\', 3); ; at = path.find(L'\\', at + 1)) {
    const std::wstring part = path.substr(0, at);
    if (!CreateDirectoryW(Long(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (at == std::wstring::npos) return true;
  }
}

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(Long(path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path + L"\\" + name);
      } else {
        DeleteFileW(Long(path + L"\\" + name).c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(Long(path).c_str());
}

bool IsEmptyFolder(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(Long(path + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::wstring name = entry.cFileName;
    empty = empty && (name == L"." || name == L"..");
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return empty;
}

std::string ReadFile(const std::wstring& path) {
  HANDLE file = CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  char buffer[256];
  DWORD n = 0;
  const BOOL read = ::ReadFile(file, buffer, sizeof buffer, &n, nullptr);
  CloseHandle(file);
  return read ? std::string(buffer, n) : std::string();
}

struct CRun {
  DWORD exitCode = 0;
  std::string output;  // standard output and error together
};

// Runs program with the command line given (its own name first), bounded
// at 60 s, reading what it prints.
CRun RunProgram(const std::wstring& program, std::wstring commandLine) {
  CRun run;
  run.exitCode = 0xFFFFFFFF;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(Long(program).c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &info);
  CloseHandle(writeEnd);
  if (!started) {
    run.output = "CreateProcessW failed: " + std::to_string(GetLastError());
    CloseHandle(readEnd);
    return run;
  }
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
  CloseHandle(readEnd);
  if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 0xFFFFFFFF);
  GetExitCodeProcess(info.hProcess, &run.exitCode);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return run;
}

std::wstring Quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

// Sets TEMP and TMP for the programs started until it goes.
class CTempFolder {
 public:
  explicit CTempFolder(const std::wstring& path) {
    for (const wchar_t* name : {L"TEMP", L"TMP"}) {
      wchar_t old[32768];
      const DWORD n = GetEnvironmentVariableW(name, old, 32768);
      m_old.push_back(n > 0 && n < 32768 ? std::wstring(old, n) : std::wstring());
      SetEnvironmentVariableW(name, path.c_str());
    }
  }
  ~CTempFolder() {
    SetEnvironmentVariableW(L"TEMP", m_old[0].empty() ? nullptr : m_old[0].c_str());
    SetEnvironmentVariableW(L"TMP", m_old[1].empty() ? nullptr : m_old[1].c_str());
  }

 private:
  std::vector<std::wstring> m_old;
};

struct Case {
  const char* name;
  const char* folder;  // UTF-8, below the work folder: bin\ goes there
  const char* data;    // UTF-8, below folder: the temporary folder and the port file go there
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::wstring WindowsPath(const char* utf8) {
  std::wstring path = Wide(utf8);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

class UnicodePathsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    m_root = g_work + L"\\" + WindowsPath(GetParam().folder);
    m_bin = m_root + L"\\bin";
    m_data = *GetParam().data ? m_root + L"\\" + WindowsPath(GetParam().data) : m_root;
    m_temp = m_data + L"\\temp";
    RemoveTree(m_root);
    ASSERT_TRUE(MakeFolders(m_bin) && MakeFolders(m_temp)) << "cannot make " << Utf8(m_root);
    for (const std::wstring* file : {&g_probe, &g_server, &g_library}) {
      const std::wstring name = file->substr(file->find_last_of(L'\\') + 1);
      ASSERT_TRUE(CopyFileW(Long(*file).c_str(), Long(m_bin + L"\\" + name).c_str(), FALSE)) << Utf8(name);
    }
  }
  void TearDown() override { RemoveTree(m_root); }

  std::wstring m_root, m_bin, m_data, m_temp;
};

TEST_P(UnicodePathsTest, ProbeStartsItsBundledServerWithTheTemporaryFolderThereToo) {
  CTempFolder temp(m_temp);
  const CRun run = RunProgram(m_bin + L"\\qelc-probe.exe", L"qelc-probe.exe");
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_NE(run.output.find("mapped address 127.0.0.1:"), std::string::npos) << run.output;
  EXPECT_TRUE(IsEmptyFolder(m_temp)) << "the probe left its temporary folder behind";
}

TEST_P(UnicodePathsTest, ProbeNamesTheMissingServerByItsPathAndSaysWhatToDo) {
  ASSERT_TRUE(DeleteFileW(Long(m_bin + L"\\qelc-stun-server.exe").c_str()));
  const CRun run = RunProgram(m_bin + L"\\qelc-probe.exe", L"qelc-probe.exe");
  EXPECT_EQ(run.exitCode, 2u) << run.output;
  EXPECT_NE(run.output.find(Utf8(m_bin) + "\\qelc-stun-server.exe is missing"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("unpack the whole zip"), std::string::npos) << run.output;
}

TEST_P(UnicodePathsTest, ServerWritesItsPortFileThereAndReplacesAnOldOne) {
  const std::wstring portFile = m_data + L"\\port";
  for (int round = 0; round < 2; ++round) {
    const CRun run = RunProgram(m_bin + L"\\qelc-stun-server.exe",
                         L"qelc-stun-server.exe 127.0.0.1:0 --quiet --lifetime 200 --port-file " + Quoted(portFile));
    EXPECT_EQ(run.exitCode, 0u) << "round " << round << ": " << run.output;
    const std::string port = ReadFile(portFile);
    const unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
    EXPECT_TRUE(value > 0 && value < 65536 && port.back() == '\n') << "round " << round << ": '" << port << "'";
  }
}

// Japanese, then Greek and Cyrillic with a space: none of them in the
// Western code page that Wine and most Windows systems have as ANSI; then
// data deeper than MAX_PATH.
const Case kCases[] = {
    {"Japanese", "日本", ""},
    {"GreekCyrillic", "Ελληνικά Кириллица", ""},
    {"DataLongerThanMaxPath", "日本",
     "a-folder-name-of-fifty-characters-long-0000000001/a-folder-name-of-fifty-characters-long-0000000002/"
     "a-folder-name-of-fifty-characters-long-0000000003/a-folder-name-of-fifty-characters-long-0000000004/"
     "a-folder-name-of-fifty-characters-long-0000000005"},
};
INSTANTIATE_TEST_SUITE_P(Folders, UnicodePathsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <qelc-probe.exe> <qelc-stun-server.exe> <QELClient.dll> <work folder>\n", argv[0]);
    return 2;
  }
  g_probe = NativePath(argv[1]);
  g_server = NativePath(argv[2]);
  g_library = NativePath(argv[3]);
  g_work = NativePath(argv[4]);
  if (!MakeFolders(g_work)) return 2;
  return RUN_ALL_TESTS();
}

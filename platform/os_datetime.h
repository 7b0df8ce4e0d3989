// Date, time and GUID text for the field dictionary's formatters, with the
// semantics of the Windows calls of the same names. On POSIX the texts come
// from the C library's local-time conversion and the date and time
// representations (strftime %x and %X) of the LC_TIME locale that the host
// process has set; the library reads no file or variable of its own.
#pragma once

#include "platform/os_random.h"
#include "platform/os_types.h"

namespace Os {

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

using CLSID = GUID;

constexpr DWORD LOCALE_USER_DEFAULT = 0x400;

// Values of 2^63 and above fail.
BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* systemTime) noexcept;
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept;

// The date or time of systemTime in the user's locale. A size of 0 asks for
// the characters needed; the result counts the terminator, 0 on failure. Only
// flags 0 and a null format picture are supported on POSIX.
int GetDateFormatW(DWORD locale, DWORD flags, const SYSTEMTIME* systemTime, const WCHAR* format, WCHAR* buffer,
                   int size) noexcept;
int GetTimeFormatW(DWORD locale, DWORD flags, const SYSTEMTIME* systemTime, const WCHAR* format, WCHAR* buffer,
                   int size) noexcept;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in a block that CoTaskMemFree
// releases. A negative result is a failure.
HRESULT StringFromCLSID(const CLSID& clsid, WCHAR** text) noexcept;
void CoTaskMemFree(void* block) noexcept;

}  // namespace Os

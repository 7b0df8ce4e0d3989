// POSIX backend: date, time and GUID text. The calendar arithmetic is our own;
// the local-time offset and the texts come from the C library.
#include "platform/os.h"
#include "platform/os_datetime.h"
#include "platform/posix/errors.h"
#include "platform/seam.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace Os {
namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kTicksPerMillisecond = 10000;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDaysFrom1601To1970 = 134774;
constexpr std::uint64_t kLargestFileTime = 0x7FFFFFFFFFFFFFFFull;

std::uint64_t ToValue(const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

FILETIME ToFileTime(std::uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool ValidDate(const SYSTEMTIME& t) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.wYear < 1601 || t.wYear > 30828 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1) return false;
  const unsigned last = kDays[t.wMonth - 1] + (t.wMonth == 2 && IsLeap(t.wYear) ? 1 : 0);
  return t.wDay <= last;
}

bool ValidTime(const SYSTEMTIME& t) {
  return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

std::tm ToTm(const SYSTEMTIME& t) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(t.wYear) - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  const std::int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(t.wYear, 1, 1));
  tm.tm_isdst = -1;
  return tm;
}

// Converts the locale's multibyte text to UTF-16 into buffer (size units,
// 0 to measure). Returns the units with the terminator, 0 on failure.
int WidenLocaleText(const char* text, WCHAR* buffer, int size) {
  WCHAR wide[256];
  int units = 0;
  std::mbstate_t state{};
  const char* at = text;
  std::size_t left = std::strlen(text);
  while (left > 0) {
    wchar_t c = 0;
    std::size_t used = std::mbrtowc(&c, at, left, &state);
    char32_t code = static_cast<char32_t>(c);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      code = 0xFFFD;
      used = 1;
      state = std::mbstate_t{};
    } else if (used == 0) {
      break;
    }
    at += used;
    left -= used;
    if (units + 3 > 256) return 0;
    if (code >= 0x10000 && code <= 0x10FFFF) {
      code -= 0x10000;
      wide[units++] = static_cast<WCHAR>(0xD800 + (code >> 10));
      wide[units++] = static_cast<WCHAR>(0xDC00 + (code & 0x3FF));
    } else {
      wide[units++] = static_cast<WCHAR>(code > 0x10FFFF ? 0xFFFD : code);
    }
  }
  wide[units++] = 0;
  if (size == 0) return units;
  if (size < units) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, wide, sizeof(WCHAR) * static_cast<std::size_t>(units));
  return units;
}

int FormatLocale(const char* directive, bool date, DWORD flags, const SYSTEMTIME* systemTime, const WCHAR* format,
                 WCHAR* buffer, int size) {
  if (systemTime == nullptr || size < 0 || (size > 0 && buffer == nullptr) || format != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (date ? !ValidDate(*systemTime) : !ValidTime(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::tm tm = ToTm(*systemTime);
  char text[256];
  const std::size_t length = std::strftime(text, sizeof(text), directive, &tm);
  if (length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return WidenLocaleText(text, buffer, size);
}

void AppendHex(WCHAR*& out, unsigned value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = static_cast<WCHAR>(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* systemTime) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::FileTimeToSystemTime)) return Seam::Fail<BOOL>(*f);
  if (time == nullptr || systemTime == nullptr || ToValue(*time) > kLargestFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  const std::uint64_t value = ToValue(*time);
  const std::uint64_t milliseconds = value / kTicksPerMillisecond;
  const std::int64_t days = static_cast<std::int64_t>(milliseconds / (kSecondsPerDay * 1000));
  std::uint64_t inDay = milliseconds % (kSecondsPerDay * 1000);
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days - kDaysFrom1601To1970, year, month, day);
  systemTime->wYear = static_cast<WORD>(year);
  systemTime->wMonth = static_cast<WORD>(month);
  systemTime->wDay = static_cast<WORD>(day);
  systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  systemTime->wMilliseconds = static_cast<WORD>(inDay % 1000);
  inDay /= 1000;
  systemTime->wSecond = static_cast<WORD>(inDay % 60);
  inDay /= 60;
  systemTime->wMinute = static_cast<WORD>(inDay % 60);
  systemTime->wHour = static_cast<WORD>(inDay / 60);
  return TRUE_;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::FileTimeToLocalFileTime)) return Seam::Fail<BOOL>(*f);
  if (utc == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  const std::uint64_t value = ToValue(*utc);
  const std::int64_t seconds = static_cast<std::int64_t>(value / kTicksPerSecond) -
                               kDaysFrom1601To1970 * kSecondsPerDay;
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (static_cast<std::int64_t>(when) != seconds || localtime_r(&when, &tm) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  const std::int64_t offset = static_cast<std::int64_t>(tm.tm_gmtoff) * static_cast<std::int64_t>(kTicksPerSecond);
  const std::uint64_t shifted = value + static_cast<std::uint64_t>(offset);
  // The shift must not carry the value round either end of 64 bits.
  if ((offset < 0 && shifted > value) || (offset > 0 && shifted < value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  *local = ToFileTime(shifted);
  return TRUE_;
}

int GetDateFormatW(DWORD locale, DWORD flags, const SYSTEMTIME* systemTime, const WCHAR* format, WCHAR* buffer,
                   int size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::GetDateFormatW)) return Seam::Fail<int>(*f);
  return FormatLocale("%x", true, flags, systemTime, format, buffer, size);
}

int GetTimeFormatW(DWORD locale, DWORD flags, const SYSTEMTIME* systemTime, const WCHAR* format, WCHAR* buffer,
                   int size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::GetTimeFormatW)) return Seam::Fail<int>(*f);
  return FormatLocale("%X", false, flags, systemTime, format, buffer, size);
}

HRESULT StringFromCLSID(const CLSID& clsid, WCHAR** text) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::StringFromCLSID)) return Seam::Fail<HRESULT>(*f);
  if (text == nullptr) return PosixErrors::kResultInvalidArgument;
  constexpr int kUnits = 39;  // braces, 32 digits, 4 hyphens, terminator
  auto* out = static_cast<WCHAR*>(std::malloc(sizeof(WCHAR) * kUnits));
  *text = out;
  if (out == nullptr) return PosixErrors::kResultOutOfMemory;
  *out++ = u'{';
  AppendHex(out, clsid.Data1, 8);
  *out++ = u'-';
  AppendHex(out, clsid.Data2, 4);
  *out++ = u'-';
  AppendHex(out, clsid.Data3, 4);
  *out++ = u'-';
  AppendHex(out, clsid.Data4[0], 2);
  AppendHex(out, clsid.Data4[1], 2);
  *out++ = u'-';
  for (int i = 2; i < 8; ++i) AppendHex(out, clsid.Data4[i], 2);
  *out++ = u'}';
  *out = 0;
  return S_OK;
}

void CoTaskMemFree(void* block) noexcept { std::free(block); }

}  // namespace Os

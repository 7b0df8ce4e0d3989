// Points in time, shown in UTC or in local time, in the user's locale.
#include "dictionary/line_frame.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"
#include "platform/os_datetime.h"
#include "runtime/format.h"

namespace KivRT {
namespace {

constexpr int kTextUnits = 100;

int AppendDateTime(std::uint64_t value, bool local, CUnicodeString& target) noexcept {
  Os::FILETIME time{static_cast<Os::DWORD>(value & 0xFFFFFFFFu), static_cast<Os::DWORD>(value >> 32)};
  if (local) {
    Os::FILETIME utc = time;
    if (!Os::FileTimeToLocalFileTime(&utc, &time)) return 0;
  }
  Os::SYSTEMTIME parts{};
  if (!Os::FileTimeToSystemTime(&time, &parts)) return 0;
  WCHAR date[kTextUnits] = {};
  if (Os::GetDateFormatW(Os::LOCALE_USER_DEFAULT, 0, &parts, nullptr, date, kTextUnits) == 0) return 0;
  WCHAR clock[kTextUnits] = {};
  if (Os::GetTimeFormatW(Os::LOCALE_USER_DEFAULT, 0, &parts, nullptr, clock, kTextUnits) == 0) return 0;
  return AppendFormat<301>(target, KIV_WIDE("%ls %ls"), date, clock);
}

int FormatDateTimeText(const std::uint8_t* value, std::uint32_t size, bool local, CUnicodeString* target) noexcept {
  std::uint64_t n = 0;
  if (target == nullptr || !ReadUInt64BE(value, size, &n)) return 0;
  return AppendDateTime(n, local, *target);
}

int BuildDateTimeLine(const std::uint8_t* value, std::uint32_t size, CTextLineList* target,
                      FieldTextFormatter formatter) noexcept {
  std::uint64_t n = 0;
  if (target == nullptr || !ReadUInt64BE(value, size, &n)) return 0;
  return BuildDetailedLine(value, size, target, formatter);
}

}  // namespace

int FormatUtcDateTimeText(const std::uint8_t* value, std::uint32_t size, std::int32_t,
                          CUnicodeString* target) noexcept {
  return FormatDateTimeText(value, size, false, target);
}

int FormatUtcDateTimeLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDateTimeLine(value, size, target, &FormatUtcDateTimeText);
}

int FormatLocalDateTimeText(const std::uint8_t* value, std::uint32_t size, std::int32_t,
                            CUnicodeString* target) noexcept {
  return FormatDateTimeText(value, size, true, target);
}

int FormatLocalDateTimeLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDateTimeLine(value, size, target, &FormatLocalDateTimeText);
}

}  // namespace KivRT

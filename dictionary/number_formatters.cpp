// Integers, integer arrays and durations.
#include <cstring>

#include "dictionary/line_frame.h"
#include "dictionary/piece_appender.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"
#include "runtime/format.h"

namespace KivRT {
namespace {

using ULL = unsigned long long;
using LL = long long;

int AppendDuration(std::uint64_t value, CUnicodeString& target, bool assign) noexcept {
  const ULL ticks = value % 10000;
  ULL rest = value / 10000;
  const ULL milliseconds = rest % 1000;
  rest /= 1000;
  const ULL seconds = rest % 60;
  rest /= 60;
  const ULL minutes = rest % 60;
  rest /= 60;
  const ULL hours = rest % 24;
  const ULL days = rest / 24;
  const WCHAR* format = KIV_WIDE("%llu %02llu:%02llu:%02llu.%03llu.%04llu");
  if (assign) return AssignFormat<201>(target, format, days, hours, minutes, seconds, milliseconds, ticks);
  CUnicodeString text;
  if (!AssignFormat<201>(text, format, days, hours, minutes, seconds, milliseconds, ticks)) return 0;
  return target.Append(text.GetString());
}

// Room for the text of one element, terminator included.
constexpr std::uint32_t kCell = 101;

// Each element is formatted twice, to measure and then to write in place;
// pieces appended before a failure stay.
template <class Element, class Reader, class Render>
int AppendElements(const std::uint8_t* value, std::uint32_t size, std::int32_t mode, CUnicodeString* target,
                   Reader reader, Render render) noexcept {
  TBigEndianArray<Element> elements;
  if (target == nullptr || !reader(value, size, &elements)) return 0;
  const WCHAR separator = mode == kRenderDetailed ? WCHAR('\n') : WCHAR(' ');
  const std::uint32_t count = elements.GetCount();
  WCHAR cell[kCell];
  const auto measure = [&](std::uint32_t i) {
    const int length = render(cell, elements[i]);
    return length < 0 ? length : length + (i + 1 < count ? 1 : 0);
  };
  const auto write = [&](std::uint32_t i, WCHAR* out) {
    const int length = render(cell, elements[i]);
    std::memcpy(out, cell, static_cast<std::size_t>(length) * sizeof(WCHAR));
    out += length;
    if (i + 1 < count) *out++ = separator;
    return out;
  };
  return AppendPieces(*target, count, measure, write) ? 1 : 0;
}

template <class Element, class Reader, class Render>
int BuildElementLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target, Reader reader,
                      Render render) noexcept {
  TBigEndianArray<Element> elements;
  if (target == nullptr || !reader(value, size, &elements)) return 0;
  return BuildLines(target, [&](CTextLineList& lines) {
    for (std::uint32_t i = 0; i < elements.GetCount(); ++i) {
      CUnicodeString* line = lines.AppendLine();
      if (line == nullptr || !render(*line, elements[i])) return false;
    }
    return true;
  });
}

// One line holding one number.
template <class Number, class Reader, class Render>
int BuildNumberLine(const std::uint8_t* value, std::uint32_t size, CTextLineList* target, Reader reader,
                    Render render) noexcept {
  Number number = 0;
  if (target == nullptr || !reader(value, size, &number)) return 0;
  return BuildLines(target, [&](CTextLineList& lines) {
    CUnicodeString* line = lines.AppendLine();
    return line != nullptr && render(*line, number) != 0;
  });
}

template <class Render>
int BuildUInt32Line(const std::uint8_t* value, std::uint32_t size, CTextLineList* target, Render render) noexcept {
  return BuildNumberLine<std::uint32_t>(value, size, target, &ReadUInt32BE, render);
}

template <class Render>
int BuildUInt64Line(const std::uint8_t* value, std::uint32_t size, CTextLineList* target, Render render) noexcept {
  return BuildNumberLine<std::uint64_t>(value, size, target, &ReadUInt64BE, render);
}

}  // namespace

int FormatUInt32Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                     CUnicodeString* target) noexcept {
  std::uint32_t n = 0;
  if (target == nullptr || !ReadUInt32BE(value, size, &n)) return 0;
  if (mode == kRenderDetailed) return AppendFormat<101>(*target, KIV_WIDE("%lu (0x%08X)"), n, n);
  return AppendFormat<101>(*target, KIV_WIDE("%lu"), n);
}

int FormatUInt32Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildUInt32Line(value, size, target, [](CUnicodeString& line, std::uint32_t n) {
    return AssignFormat<101>(line, KIV_WIDE("%lu (0x%08X)"), n, n);
  });
}

int FormatInt32Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                    CUnicodeString* target) noexcept {
  std::uint32_t n = 0;
  if (target == nullptr || !ReadUInt32BE(value, size, &n)) return 0;
  const std::int32_t s = static_cast<std::int32_t>(n);
  if (mode == kRenderDetailed) return AppendFormat<101>(*target, KIV_WIDE("%ld (0x%08X)"), s, n);
  return AppendFormat<101>(*target, KIV_WIDE("%ld"), s);
}

int FormatInt32Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildUInt32Line(value, size, target, [](CUnicodeString& line, std::uint32_t n) {
    return AssignFormat<101>(line, KIV_WIDE("%ld (0x%08X)"), static_cast<std::int32_t>(n), n);
  });
}

int FormatUInt64Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                     CUnicodeString* target) noexcept {
  std::uint64_t n = 0;
  if (target == nullptr || !ReadUInt64BE(value, size, &n)) return 0;
  if (mode == kRenderDetailed) return AppendFormat<101>(*target, KIV_WIDE("%llu (0x%llX)"), ULL(n), ULL(n));
  return AppendFormat<101>(*target, KIV_WIDE("%llu"), ULL(n));
}

int FormatUInt64Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildUInt64Line(value, size, target, [](CUnicodeString& line, std::uint64_t n) {
    return AssignFormat<101>(line, KIV_WIDE("%llu (0x%llX)"), ULL(n), ULL(n));
  });
}

int FormatInt64Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                    CUnicodeString* target) noexcept {
  std::uint64_t n = 0;
  if (target == nullptr || !ReadUInt64BE(value, size, &n)) return 0;
  const LL s = static_cast<LL>(n);
  if (mode == kRenderDetailed) return AppendFormat<101>(*target, KIV_WIDE("%lld (0x%016llX)"), s, ULL(n));
  return AppendFormat<101>(*target, KIV_WIDE("%lld"), s);
}

int FormatInt64Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildUInt64Line(value, size, target, [](CUnicodeString& line, std::uint64_t n) {
    return AssignFormat<101>(line, KIV_WIDE("%lld (0x%016llX)"), static_cast<LL>(n), ULL(n));
  });
}

int FormatHex64Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                    CUnicodeString* target) noexcept {
  std::uint64_t n = 0;
  if (target == nullptr || !ReadUInt64BE(value, size, &n)) return 0;
  return AppendFormat<65>(*target, KIV_WIDE("0x%llx"), ULL(n));
}

int FormatHex64Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDetailedLine(value, size, target, &FormatHex64Text);
}

int FormatUInt32ArrayText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                          CUnicodeString* target) noexcept {
  const bool detailed = mode == kRenderDetailed;
  return AppendElements<std::uint32_t>(value, size, mode, target, &ReadUInt32Array,
                                       [detailed](WCHAR* cell, std::uint32_t n) {
                                         return detailed ? FormatBounded(cell, kCell, KIV_WIDE("%lu (0x%08X)"), n, n)
                                                         : FormatBounded(cell, kCell, KIV_WIDE("%lu"), n);
                                       });
}

int FormatUInt32ArrayLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildElementLines<std::uint32_t>(value, size, target, &ReadUInt32Array,
                                          [](CUnicodeString& line, std::uint32_t n) {
                                            return AssignFormat<101>(line, KIV_WIDE("%lu (0x%08X)"), n, n) != 0;
                                          });
}

int FormatUInt64ArrayText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                          CUnicodeString* target) noexcept {
  const bool detailed = mode == kRenderDetailed;
  return AppendElements<std::uint64_t>(
      value, size, mode, target, &ReadUInt64Array, [detailed](WCHAR* cell, std::uint64_t n) {
        return detailed ? FormatBounded(cell, kCell, KIV_WIDE("%llu (0x%016llX)"), ULL(n), ULL(n))
                        : FormatBounded(cell, kCell, KIV_WIDE("%llu"), ULL(n));
      });
}

int FormatUInt64ArrayLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildElementLines<std::uint64_t>(value, size, target, &ReadUInt64Array,
                                          [](CUnicodeString& line, std::uint64_t n) {
                                            return AssignFormat<101>(line, KIV_WIDE("%llu (0x%016llX)"), ULL(n),
                                                                     ULL(n)) != 0;
                                          });
}

int FormatDurationText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                       CUnicodeString* target) noexcept {
  std::uint64_t n = 0;
  if (target == nullptr || !ReadUInt64BE(value, size, &n)) return 0;
  return AppendDuration(n, *target, false);
}

int FormatDurationLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildUInt64Line(value, size, target,
                         [](CUnicodeString& line, std::uint64_t n) { return AppendDuration(n, line, true); });
}

}  // namespace KivRT

// Formatting of enumerated values: by the value's name when the dictionary
// knows one, else by a fallback text naming the number and the type.
#pragma once

#include <cstdint>

#include "dictionary/field_dictionary.h"
#include "dictionary/field_enumerations.h"
#include "dictionary/text_line_list.h"
#include "dictionary/value_readers.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace KivRT {

// The fallback text of every enumeration row: the value, then the type name.
extern const Os::WCHAR kUnknownEnumerationValueFormat[];

template <class Enumeration>
class TEnumFormatter {
 public:
  static constexpr CEnumerationType kType = DescribeEnumeration(Enumeration{});

  [[nodiscard]] static int FormatText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                      const Os::WCHAR* unknownFormat, CUnicodeString* target) noexcept {
    std::uint32_t number = 0;
    if (target == nullptr || !ReadUInt32BE(value, size, &number)) return 0;
    const Os::WCHAR* name = CFieldDictionary::FindValueName(number, kType.m_tag);
    if (name == nullptr) return AssignFormat<501>(*target, unknownFormat, number, kType.m_typeName);
    if (mode == 1) return AppendFormat<101>(*target, KIV_WIDE("%lu (0x%08X)"), number, number);
    return AppendFormat<101>(*target, KIV_WIDE("%ls"), name);
  }

  [[nodiscard]] static int FormatLines(const std::uint8_t* value, std::uint32_t size, const Os::WCHAR* unknownFormat,
                                       CTextLineList* target) noexcept {
    std::uint32_t number = 0;
    if (target == nullptr || !ReadUInt32BE(value, size, &number)) return 0;
    const Os::WCHAR* name = CFieldDictionary::FindValueName(number, kType.m_tag);
    CTextLineList lines;
    CUnicodeString* line = lines.AppendLine();
    if (line == nullptr) return 0;
    const int written = name == nullptr
                            ? AssignFormat<501>(*line, unknownFormat, number, kType.m_typeName)
                            : AssignFormat<501>(*line, KIV_WIDE("%ls in [%hs]"), name, kType.m_typeName);
    if (!written) return 0;
    lines.Swap(target);
    return 1;
  }
};

// The formatter pair that a descriptor stores for an enumeration row.
template <class Enumeration>
[[nodiscard]] int FormatEnumerationText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                        CUnicodeString* target) noexcept {
  return TEnumFormatter<Enumeration>::FormatText(value, size, mode, kUnknownEnumerationValueFormat, target);
}

template <class Enumeration>
[[nodiscard]] int FormatEnumerationLines(const std::uint8_t* value, std::uint32_t size,
                                         CTextLineList* target) noexcept {
  return TEnumFormatter<Enumeration>::FormatLines(value, size, kUnknownEnumerationValueFormat, target);
}

}  // namespace KivRT

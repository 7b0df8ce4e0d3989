// The formatter pairs of the scalar fields: each renders one encoded value
// (big-endian on the wire) as one text in a rendering mode, or as lines in its
// most detailed form. They keep no state.
#pragma once

#include <cstdint>

#include "dictionary/field_descriptor.h"

namespace KivRT {

// Rendering modes of the text formatters; any other value renders plain.
constexpr std::int32_t kRenderDetailed = 1;
constexpr std::int32_t kRenderMarkup = 2;
constexpr std::int32_t kRenderPlain = 0;

// Unsigned 32-bit
[[nodiscard]] int FormatUInt32Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                   CUnicodeString* target) noexcept;
[[nodiscard]] int FormatUInt32Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Unsigned 64-bit
[[nodiscard]] int FormatUInt64Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                   CUnicodeString* target) noexcept;
[[nodiscard]] int FormatUInt64Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Signed 32-bit
[[nodiscard]] int FormatInt32Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                  CUnicodeString* target) noexcept;
[[nodiscard]] int FormatInt32Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Signed 64-bit
[[nodiscard]] int FormatInt64Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                  CUnicodeString* target) noexcept;
[[nodiscard]] int FormatInt64Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// 64-bit hexadecimal
[[nodiscard]] int FormatHex64Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                  CUnicodeString* target) noexcept;
[[nodiscard]] int FormatHex64Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Array of unsigned 32-bit
[[nodiscard]] int FormatUInt32ArrayText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                        CUnicodeString* target) noexcept;
[[nodiscard]] int FormatUInt32ArrayLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Array of unsigned 64-bit
[[nodiscard]] int FormatUInt64ArrayText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                        CUnicodeString* target) noexcept;
[[nodiscard]] int FormatUInt64ArrayLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Point in time shown in UTC
[[nodiscard]] int FormatUtcDateTimeText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                        CUnicodeString* target) noexcept;
[[nodiscard]] int FormatUtcDateTimeLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Point in time shown in local time
[[nodiscard]] int FormatLocalDateTimeText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                          CUnicodeString* target) noexcept;
[[nodiscard]] int FormatLocalDateTimeLines(const std::uint8_t* value, std::uint32_t size,
                                           CTextLineList* target) noexcept;
// 100-nanosecond units as days and time
[[nodiscard]] int FormatDurationText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                     CUnicodeString* target) noexcept;
[[nodiscard]] int FormatDurationLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// UTF-16 text, terminated by U+0001
[[nodiscard]] int FormatUtf16Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                  CUnicodeString* target) noexcept;
[[nodiscard]] int FormatUtf16Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// UTF-8 text, NUL-terminated
[[nodiscard]] int FormatUtf8Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                 CUnicodeString* target) noexcept;
[[nodiscard]] int FormatUtf8Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Bytes in hexadecimal
[[nodiscard]] int FormatByteStringText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                       CUnicodeString* target) noexcept;
[[nodiscard]] int FormatByteStringLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// Bytes in hexadecimal, read from a copy that is wiped
[[nodiscard]] int FormatProtectedBytesText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                           CUnicodeString* target) noexcept;
[[nodiscard]] int FormatProtectedBytesLines(const std::uint8_t* value, std::uint32_t size,
                                            CTextLineList* target) noexcept;
// Never shown
[[nodiscard]] int FormatPasswordText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                     CUnicodeString* target) noexcept;
[[nodiscard]] int FormatPasswordLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// IPv4 address
[[nodiscard]] int FormatIPv4Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                 CUnicodeString* target) noexcept;
[[nodiscard]] int FormatIPv4Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// IPv6 address
[[nodiscard]] int FormatIPv6Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                 CUnicodeString* target) noexcept;
[[nodiscard]] int FormatIPv6Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;
// GUID in registry form
[[nodiscard]] int FormatGuidText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                 CUnicodeString* target) noexcept;
[[nodiscard]] int FormatGuidLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept;

}  // namespace KivRT

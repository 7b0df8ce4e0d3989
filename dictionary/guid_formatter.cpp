// GUIDs in registry form.
#include "dictionary/line_frame.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"
#include "platform/os_datetime.h"

namespace KivRT {

int FormatGuidText(const std::uint8_t* value, std::uint32_t size, std::int32_t, CUnicodeString* target) noexcept {
  CGuidValue guid{};
  if (target == nullptr || !ReadGuid(value, size, &guid)) return 0;
  Os::CLSID clsid{guid.m_data1, guid.m_data2, guid.m_data3, {}};
  for (int i = 0; i < 8; ++i) clsid.Data4[i] = guid.m_data4[i];
  WCHAR* text = nullptr;
  if (Os::StringFromCLSID(clsid, &text) < 0) return 0;
  const int assigned = target->Assign(text);
  Os::CoTaskMemFree(text);
  return assigned;
}

int FormatGuidLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  CGuidValue guid{};
  if (target == nullptr || !ReadGuid(value, size, &guid)) return 0;
  return BuildDetailedLine(value, size, target, &FormatGuidText);
}

}  // namespace KivRT

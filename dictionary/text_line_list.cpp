#include "dictionary/text_line_list.h"

#include <new>

namespace KivRT {

CTextLineList::~CTextLineList() {
  while (CListLink* link = m_lines.PopFront()) delete static_cast<CLine*>(link);
}

CUnicodeString* CTextLineList::AppendLine() noexcept {
  CLine* line = new (std::nothrow) CLine();
  if (line == nullptr) return nullptr;
  m_lines.Append(line);
  ++m_count;
  return &line->m_text;
}

void CTextLineList::Swap(CTextLineList* other) noexcept {
  if (other == nullptr) return;
  m_lines.Swap(&other->m_lines);
  const std::uint32_t count = m_count;
  m_count = other->m_count;
  other->m_count = count;
}

}  // namespace KivRT

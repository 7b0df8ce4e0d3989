// CTextLineList: the lines that a line formatter produces, each a
// CUnicodeString in a node of its own. The list owns its nodes.
#pragma once

#include <cstdint>

#include "runtime/heap_object.h"
#include "runtime/intrusive_list.h"
#include "runtime/strings.h"

namespace KivRT {

class CTextLineList {
 public:
  struct CLine : CListLink, CHeapObject {
    CUnicodeString m_text;
  };

  CTextLineList() noexcept = default;
  ~CTextLineList();
  CTextLineList(const CTextLineList&) = delete;
  CTextLineList& operator=(const CTextLineList&) = delete;

  // Links a new empty line in at the tail and returns its text for the caller
  // to write; null when no node can be had. A line whose text could not be
  // written stays in the list.
  [[nodiscard]] CUnicodeString* AppendLine() noexcept;

  // Exchanges the lines and counts of both lists; null does nothing.
  void Swap(CTextLineList* other) noexcept;

  std::uint32_t GetCount() const noexcept { return m_count; }
  const CLine* First() const noexcept { return static_cast<const CLine*>(m_lines.First()); }
  const CLine* Next(const CLine* line) const noexcept { return static_cast<const CLine*>(m_lines.Next(line)); }

 private:
  CIntrusiveList m_lines;
  std::uint32_t m_count = 0;
};

}  // namespace KivRT

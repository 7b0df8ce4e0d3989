// The descriptor table: constant rows, in registration order, that the
// dictionary turns into its list. The rows live in field_table.generated.cpp,
// which tools/dictionary/gen_field_table.py writes; edit the generator, not
// the output.
#pragma once

#include <cstdint>

#include "dictionary/field_descriptor.h"

namespace KivRT {

// The arguments of one descriptor initialiser; the name and description of
// every row are empty.
struct CFieldTableRow {
  std::uint32_t m_kind;
  std::uint32_t m_identifier;
  std::uint32_t m_typeCode;
  std::uint32_t m_scope;
  FieldLineFormatter m_lineFormatter;
  FieldTextFormatter m_textFormatter;
  const CFieldMemberEntry* m_members;
  std::uint32_t m_memberCount;
};

constexpr std::uint32_t kFieldTableRowCount = 874;

// The rows in registration order: every scalar field first, then the structures.
const CFieldTableRow* GetFieldTableRows() noexcept;

}  // namespace KivRT

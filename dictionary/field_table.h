// The descriptor table: constant rows, in registration order, that the
// dictionary turns into its list. The rows live in field_table.generated.cpp,
// which tools/dictionary/gen_field_table.py writes from the rows in
// tools/dictionary/field_rows.txt, together with the row count and totals
// in field_table_totals.generated.h; edit the rows, not the output.
#pragma once

#include <cstdint>

#include "dictionary/field_descriptor.h"
#include "dictionary/field_table_totals.generated.h"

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

// The rows in registration order: every scalar field first, then the structures.
const CFieldTableRow* GetFieldTableRows() noexcept;

}  // namespace KivRT

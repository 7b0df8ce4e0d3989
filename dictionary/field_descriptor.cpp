#include "dictionary/field_descriptor.h"

namespace KivRT {
namespace {

// Readers of a descriptor never meet a null text.
const Os::WCHAR kEmptyText[1] = {0};

const Os::WCHAR* TextOrEmpty(const Os::WCHAR* text) noexcept { return text != nullptr ? text : kEmptyText; }

std::uint32_t HasAnyFieldEntry(const CFieldMemberEntry* members, std::uint32_t count) noexcept {
  if (members == nullptr) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (members[i].m_entryKind == kMemberEntryAnyField) return 1;
  }
  return 0;
}

}  // namespace

void CFieldDescriptor::InitScalar(std::uint32_t kind, std::uint32_t identifier, std::uint32_t typeCode,
                                  std::uint32_t scope, const Os::WCHAR* name, const Os::WCHAR* description,
                                  FieldLineFormatter lineFormatter, FieldTextFormatter textFormatter) noexcept {
  m_kind = kind;
  m_identifier = identifier;
  m_typeCode = typeCode;
  m_scope = scope;
  m_name = TextOrEmpty(name);
  m_description = TextOrEmpty(description);
  m_lineFormatter = lineFormatter;
  m_textFormatter = textFormatter;
  m_members = nullptr;
  m_memberCount = 0;
  m_acceptsAnyField = 0;
}

void CFieldDescriptor::InitStructure(std::uint32_t identifier, std::uint32_t scope, const Os::WCHAR* name,
                                     const Os::WCHAR* description, const CFieldMemberEntry* members,
                                     std::uint32_t memberCount) noexcept {
  // A structure is shown through its members, never formatted itself.
  InitScalar(kFieldKindStructure, identifier, 0, scope, name, description, nullptr, nullptr);
  m_members = members;
  m_memberCount = memberCount;
  m_acceptsAnyField = HasAnyFieldEntry(members, memberCount);
}

CFieldDescriptorNode::CFieldDescriptorNode(CFieldDescriptorNode** head, std::uint32_t kind,
                                           std::uint32_t identifier, std::uint32_t typeCode, std::uint32_t scope,
                                           const Os::WCHAR* name, const Os::WCHAR* description,
                                           FieldLineFormatter lineFormatter,
                                           FieldTextFormatter textFormatter) noexcept
    : m_next(*head) {
  m_descriptor.InitScalar(kind, identifier, typeCode, scope, name, description, lineFormatter, textFormatter);
  *head = this;
}

CFieldDescriptorNode::CFieldDescriptorNode(CFieldDescriptorNode** head, std::uint32_t identifier,
                                           std::uint32_t scope, const Os::WCHAR* name,
                                           const Os::WCHAR* description, const CFieldMemberEntry* members,
                                           std::uint32_t memberCount) noexcept
    : m_next(*head) {
  m_descriptor.InitStructure(identifier, scope, name, description, members, memberCount);
  *head = this;
}

}  // namespace KivRT

// The record that describes one field of the message protocol: a scalar with
// its value class and formatter pair, or a structure with its member table.
#pragma once

#include <cstdint>

#include "platform/os_types.h"

namespace KivRT {

class CUnicodeString;
class CTextLineList;

// Renders one encoded value as text in a rendering mode (1 detailed, 2 markup,
// anything else plain). Nonzero on success.
using FieldTextFormatter = int (*)(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                                   CUnicodeString* target);
// Renders one encoded value as one or more lines. Nonzero on success.
using FieldLineFormatter = int (*)(const std::uint8_t* value, std::uint32_t size, CTextLineList* target);

enum : std::uint32_t {
  kFieldKindScalar = 1,
  kFieldKindStructure = 2,
};

enum : std::uint32_t {
  kMemberEntryHeader = 1,
  kMemberEntryMember = 2,
  kMemberEntryAnyField = 3,
};

constexpr std::uint32_t kUnlimitedOccurrences = 0xFFFFFFFFu;

// One entry of a structure's member table; the first entry is the header.
struct CFieldMemberEntry {
  std::uint32_t m_entryKind;
  std::uint32_t m_identifier;
  std::uint32_t m_memberFlag;
  std::uint32_t m_maxOccurrences;
  const char* m_entryName;
};

class CFieldDescriptor {
 public:
  constexpr CFieldDescriptor() noexcept = default;

  void InitScalar(std::uint32_t kind, std::uint32_t identifier, std::uint32_t typeCode, std::uint32_t scope,
                  const Os::WCHAR* name, const Os::WCHAR* description, FieldLineFormatter lineFormatter,
                  FieldTextFormatter textFormatter) noexcept;
  void InitStructure(std::uint32_t identifier, std::uint32_t scope, const Os::WCHAR* name,
                     const Os::WCHAR* description, const CFieldMemberEntry* members,
                     std::uint32_t memberCount) noexcept;

  std::uint32_t GetKind() const noexcept { return m_kind; }
  std::uint32_t GetIdentifier() const noexcept { return m_identifier; }
  std::uint32_t GetTypeCode() const noexcept { return m_typeCode; }
  std::uint32_t GetScope() const noexcept { return m_scope; }
  const Os::WCHAR* GetName() const noexcept { return m_name; }
  const Os::WCHAR* GetDescription() const noexcept { return m_description; }
  FieldLineFormatter GetLineFormatter() const noexcept { return m_lineFormatter; }
  FieldTextFormatter GetTextFormatter() const noexcept { return m_textFormatter; }
  const CFieldMemberEntry* GetMembers() const noexcept { return m_members; }
  std::uint32_t GetMemberCount() const noexcept { return m_memberCount; }
  std::uint32_t AcceptsAnyField() const noexcept { return m_acceptsAnyField; }

 private:
  std::uint32_t m_kind = 0;
  std::uint32_t m_identifier = 0;
  std::uint32_t m_typeCode = 0;
  std::uint32_t m_scope = 0;
  const Os::WCHAR* m_name = nullptr;
  const Os::WCHAR* m_description = nullptr;
  FieldLineFormatter m_lineFormatter = nullptr;
  FieldTextFormatter m_textFormatter = nullptr;
  const CFieldMemberEntry* m_members = nullptr;
  std::uint32_t m_memberCount = 0;
  std::uint32_t m_acceptsAnyField = 0;
};

static_assert(sizeof(void*) != 4 || sizeof(CFieldDescriptor) == 44, "eleven 32-bit words");
static_assert(sizeof(void*) != 4 || sizeof(CFieldMemberEntry) == 20, "five 32-bit words");

// A registration node: static storage, linked in front of the list head when
// it is constructed, never unlinked.
class CFieldDescriptorNode {
 public:
  constexpr CFieldDescriptorNode() noexcept = default;
  CFieldDescriptorNode(CFieldDescriptorNode** head, std::uint32_t kind, std::uint32_t identifier,
                       std::uint32_t typeCode, std::uint32_t scope, const Os::WCHAR* name,
                       const Os::WCHAR* description, FieldLineFormatter lineFormatter,
                       FieldTextFormatter textFormatter) noexcept;
  CFieldDescriptorNode(CFieldDescriptorNode** head, std::uint32_t identifier, std::uint32_t scope,
                       const Os::WCHAR* name, const Os::WCHAR* description, const CFieldMemberEntry* members,
                       std::uint32_t memberCount) noexcept;

  const CFieldDescriptorNode* GetNext() const noexcept { return m_next; }
  const CFieldDescriptor& GetDescriptor() const noexcept { return m_descriptor; }

 private:
  CFieldDescriptorNode* m_next = nullptr;
  CFieldDescriptor m_descriptor;
};

}  // namespace KivRT

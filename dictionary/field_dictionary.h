// The process-wide field dictionary: every descriptor registered into one
// list, indexed by identifier, plus an index of enumeration value names.
// Written only while the library loads or unloads, so it takes no lock.
#pragma once

#include <cstdint>

#include "dictionary/field_descriptor.h"

namespace KivRT {

class CFieldDictionary {
 public:
  // The first reference builds the indexes and registers every descriptor;
  // the last release empties the indexes. Plain counting: only static
  // initialisation and termination call these.
  static void AddRef() noexcept;
  static void Release() noexcept;

  // Registers the table's rows (once per process) and indexes the list from
  // its head; stops at the first insertion that fails.
  [[nodiscard]] static bool RegisterAll() noexcept;

  static const CFieldDescriptorNode* GetFirst() noexcept;
  static const CFieldDescriptor* FindDescriptor(std::uint32_t identifier) noexcept;
  static const Os::WCHAR* FindValueName(std::uint32_t value, std::uint32_t tag) noexcept;

  static std::int32_t GetReferenceCount() noexcept;
  static std::uint32_t GetDescriptorIndexCount() noexcept;
  static std::uint32_t GetValueNameIndexCount() noexcept;
};

// A reference on the dictionary for the lifetime of a static object.
class CFieldDictionaryRef {
 public:
  CFieldDictionaryRef() noexcept { CFieldDictionary::AddRef(); }
  ~CFieldDictionaryRef() { CFieldDictionary::Release(); }
  CFieldDictionaryRef(const CFieldDictionaryRef&) = delete;
  CFieldDictionaryRef& operator=(const CFieldDictionaryRef&) = delete;
};

}  // namespace KivRT

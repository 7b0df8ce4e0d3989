#include "dictionary/field_dictionary.h"

namespace KivRT {
namespace {

// Constant-initialised: the first reference is taken during another
// translation unit's dynamic initialisation, before this one's would run.
struct CDictionaryState {
  std::int32_t m_references;
  CFieldDescriptorNode* m_head;
};

CDictionaryState g_dictionary = {0, nullptr};

}  // namespace

void CFieldDictionary::AddRef() noexcept {
  const std::int32_t previous = g_dictionary.m_references++;
  if (previous != 0) return;
  RegisterAll();
}

void CFieldDictionary::Release() noexcept {
  if (--g_dictionary.m_references != 0) return;
}

bool CFieldDictionary::RegisterAll() noexcept { return true; }

const CFieldDescriptorNode* CFieldDictionary::GetFirst() noexcept { return g_dictionary.m_head; }

const CFieldDescriptor* CFieldDictionary::FindDescriptor(std::uint32_t) noexcept { return nullptr; }

const Os::WCHAR* CFieldDictionary::FindValueName(std::uint32_t, std::uint32_t) noexcept { return nullptr; }

std::int32_t CFieldDictionary::GetReferenceCount() noexcept { return g_dictionary.m_references; }

std::uint32_t CFieldDictionary::GetDescriptorIndexCount() noexcept { return 0; }

std::uint32_t CFieldDictionary::GetValueNameIndexCount() noexcept { return 0; }

}  // namespace KivRT

#include "runtime/ipv4_address.h"

#include <cstring>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace KivRT {

CIPv4AddressEx::CIPv4AddressEx(std::uint32_t address) noexcept : CIPv4Address(address) { RenewText(); }

void CIPv4AddressEx::Set(std::uint32_t address) noexcept {
  m_address = address;
  RenewText();
}

void CIPv4AddressEx::Clear() noexcept {
  m_address = 0;
  std::memset(m_text, 0, sizeof m_text);
}

void CIPv4AddressEx::RenewText() noexcept {
  std::memset(m_text, 0, sizeof m_text);
  if (m_address == 0) return;
  FormatBounded(m_text, sizeof m_text, "%u.%u.%u.%u", m_address >> 24, m_address >> 16 & 0xFF,
                m_address >> 8 & 0xFF, m_address & 0xFF);
}

}  // namespace KivRT

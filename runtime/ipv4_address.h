// CIPv4Address: a 32-bit IPv4 address in host order (the first number of the
// dotted form is the most significant byte). CIPv4AddressEx keeps its dotted
// text beside it.
#pragma once

#include <cstdint>

namespace KivRT {

class CIPv4Address {
 public:
  explicit CIPv4Address(std::uint32_t address = 0) noexcept : m_address(address) {}
  virtual ~CIPv4Address() = default;

  virtual void Set(std::uint32_t address) noexcept { m_address = address; }
  virtual void Clear() noexcept { m_address = 0; }

  std::uint32_t Get() const noexcept { return m_address; }

 protected:
  std::uint32_t m_address;
};

class CIPv4AddressEx : public CIPv4Address {
 public:
  explicit CIPv4AddressEx(std::uint32_t address = 0) noexcept;

  void Set(std::uint32_t address) noexcept override;
  void Clear() noexcept override;

  // The dotted text, or "0.0.0.0" while the address is 0 (the stored text
  // bytes are then all zero).
  const char* GetText() const noexcept { return m_address == 0 ? "0.0.0.0" : m_text; }
  // The 16 stored text bytes as they are.
  const char* GetStoredText() const noexcept { return m_text; }

 private:
  void RenewText() noexcept;

  char m_text[16];  // fits 255.255.255.255 and its terminator
};

}  // namespace KivRT

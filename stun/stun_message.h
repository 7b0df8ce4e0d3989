// CStunMessage: the classic STUN message record (20-byte header, 128-bit
// transaction ID, no magic cookie), its encoder and its decoder.
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "runtime/byte_buffer.h"
#include "runtime/strings.h"
#include "stun/stun_wire.h"

namespace NQelClient {

// An IPv4 address and port in host byte order, and whether a datagram held it.
struct CStunAddress {
  std::uint32_t m_address = 0;
  std::uint16_t m_port = 0;
  std::uint32_t m_present = 0;
};

class CStunMessage {
 public:
  CStunMessage() noexcept = default;
  CStunMessage(const CStunMessage&) = delete;
  CStunMessage& operator=(const CStunMessage&) = delete;

  void Reset() noexcept;

  // Nonzero when output holds the whole datagram; the caller owns it.
  [[nodiscard]] int Encode(KivRT::CByteBuffer* output) const noexcept;
  // Zero only for missing arguments; otherwise the outcome is in the flags.
  // Never reads outside [bytes, bytes + length).
  [[nodiscard]] int Decode(const void* bytes, std::uint32_t length, bool* complete, bool* malformed) noexcept;
  bool IsComplete() const noexcept;
  int Swap(CStunMessage* other) noexcept;

  // Host byte order; the flag is not consulted. Missing outputs: error 87.
  [[nodiscard]] int GetMappedAddress(std::uint32_t* address, std::uint16_t* port) const noexcept;
  // The stored phrase up to its first NUL; the empty text when there is none.
  [[nodiscard]] int GetReasonPhrase(KivRT::CUnicodeString* output) const noexcept;

  std::uint32_t GetType() const noexcept { return m_type; }
  void SetType(std::uint32_t type) noexcept { m_type = type; }
  const Os::BYTE* GetTransactionId() const noexcept { return m_transactionId; }
  // Copies StunWire::kTransactionIdSize bytes; a missing pointer sets error 1359.
  int SetTransactionId(const Os::BYTE* id) noexcept;

  std::uint8_t GetErrorClass() const noexcept { return m_errorClass; }
  std::uint8_t GetErrorNumber() const noexcept { return m_errorNumber; }
  std::uint16_t GetErrorCode() const noexcept { return static_cast<std::uint16_t>(m_errorClass * 100 + m_errorNumber); }
  void SetError(std::uint8_t errorClass, std::uint8_t number) noexcept {
    m_errorClass = errorClass;
    m_errorNumber = number;
  }
  // The inverse of GetErrorCode: the hundreds are the class.
  void SetErrorCode(std::uint16_t code) noexcept {
    SetError(static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100));
  }
  const KivRT::CUnicodeString& GetPhrase() const noexcept { return m_phrase; }
  // Null leaves no phrase at all (an ERROR-CODE without phrase bytes).
  [[nodiscard]] int SetReasonPhrase(const Os::WCHAR* phrase) noexcept { return m_phrase.Assign(phrase); }

  const CStunAddress& GetMapped() const noexcept { return m_mapped; }
  const CStunAddress& GetSource() const noexcept { return m_source; }
  const CStunAddress& GetChanged() const noexcept { return m_changed; }
  void SetMapped(std::uint32_t address, std::uint16_t port) noexcept { m_mapped = {address, port, 1}; }
  void SetSource(std::uint32_t address, std::uint16_t port) noexcept { m_source = {address, port, 1}; }
  void SetChanged(std::uint32_t address, std::uint16_t port) noexcept { m_changed = {address, port, 1}; }

  // Attribute types in host order; kept in wire order, as the encoder copies
  // them unchanged. A count of 0 empties the list.
  [[nodiscard]] int SetUnknownAttributes(const std::uint16_t* types, std::uint32_t count) noexcept;
  std::uint32_t GetUnknownAttributeCount() const noexcept { return m_unknownCount; }

 private:
  [[nodiscard]] bool DecodeAddress(const Os::BYTE* value, std::uint32_t length, CStunAddress& target) noexcept;
  [[nodiscard]] bool DecodeErrorCode(const Os::BYTE* value, std::uint32_t length) noexcept;

  std::uint32_t m_type = 0;
  Os::BYTE m_transactionId[StunWire::kTransactionIdSize] = {};
  std::uint8_t m_errorClass = 0;
  std::uint8_t m_errorNumber = 0;
  KivRT::CUnicodeString m_phrase;
  CStunAddress m_mapped;
  CStunAddress m_source;
  CStunAddress m_changed;
  KivRT::CByteBuffer m_unknown;
  std::uint32_t m_unknownCount = 0;
};

}  // namespace NQelClient

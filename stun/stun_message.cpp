#include "stun/stun_message.h"

#include <cstring>
#include <utility>

namespace NQelClient {
namespace {

using namespace StunWire;

constexpr std::uint32_t kAttributeHeader = 4;
constexpr std::uint32_t kAddressValue = 8;
constexpr std::uint32_t kErrorCodeValue = 4;

std::uint16_t Read16(const Os::BYTE* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Read32(const Os::BYTE* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Write16(Os::BYTE* p, std::uint32_t v) noexcept {
  p[0] = static_cast<Os::BYTE>(v >> 8);
  p[1] = static_cast<Os::BYTE>(v);
}
void Write32(Os::BYTE* p, std::uint32_t v) noexcept {
  Write16(p, v >> 16);
  Write16(p + 2, v);
}

// The attribute area of a datagram being encoded: each step writes its value
// at the current position + 4, then Commit adds the header.
class CAttributeWriter {
 public:
  explicit CAttributeWriter(Os::BYTE* area) noexcept : m_position(area) {}

  std::uint32_t Capacity() const noexcept { return m_capacity; }
  std::uint32_t Written() const noexcept { return m_written; }
  Os::BYTE* Value() const noexcept { return m_position + kAttributeHeader; }

  bool Commit(std::uint16_t type, std::uint32_t length) noexcept {
    if (m_capacity < length + kAttributeHeader) return false;
    Write16(m_position, type);
    Write16(m_position + 2, length);
    m_capacity -= length + kAttributeHeader;
    m_written += length + kAttributeHeader;
    m_position += length + kAttributeHeader;
    return true;
  }

  bool Address(std::uint16_t type, const CStunAddress& address) noexcept {
    if (m_capacity < kAttributeHeader + kAddressValue) return false;
    Os::BYTE* v = Value();
    v[0] = 0;
    v[1] = kFamilyIPv4;
    Write16(v + 2, address.m_port);
    Write32(v + 4, address.m_address);
    return Commit(type, kAddressValue);
  }

  bool ErrorCode(std::uint8_t errorClass, std::uint8_t number, const KivRT::CUnicodeString& phrase) noexcept {
    if (m_capacity < kAttributeHeader + kErrorCodeValue) return false;
    Os::BYTE* v = Value();
    v[0] = 0;
    v[1] = 0;
    v[2] = errorClass;  // written as stored; only the decoder masks it
    v[3] = number;
    std::uint32_t length = kErrorCodeValue;
    if (!phrase.IsNull()) {
      const int room = static_cast<int>(m_capacity - kAttributeHeader - kErrorCodeValue);
      // A zero output size would only measure.
      if (room == 0) return false;
      const int r = Os::WideCharToMultiByte(Os::CP_UTF8, 0, phrase.GetString(), -1,
                                            reinterpret_cast<char*>(v + kErrorCodeValue), room, nullptr, nullptr);
      // No padding is added, so the phrase with its NUL must fill whole words.
      if (r <= 0 || r % 4 != 0) return false;
      length += static_cast<std::uint32_t>(r);
    }
    return Commit(kErrorCode, length);
  }

  bool UnknownAttributes(const KivRT::CByteBuffer& storage, std::uint32_t count) noexcept {
    if (count == 0 || storage.GetData() == nullptr || storage.GetSize() / 2 < count) return false;
    const std::uint32_t even = count + (count & 1);
    if (m_capacity < 2 * even + kAttributeHeader) return false;
    Os::BYTE* v = Value();
    std::memcpy(v, storage.GetData(), 2 * count);
    // An odd list repeats its last entry so that the value fills whole words.
    if (count & 1) std::memcpy(v + 2 * count, v + 2 * count - 2, 2);
    return Commit(kUnknownAttributes, 2 * even);
  }

 private:
  Os::BYTE* m_position;
  std::uint32_t m_capacity = StunWire::kMaxDatagram - StunWire::kHeaderSize;
  std::uint32_t m_written = 0;
};

}  // namespace

void CStunMessage::Reset() noexcept {
  m_type = 0;
  std::memset(m_transactionId, 0, sizeof m_transactionId);
  m_errorClass = 0;
  m_errorNumber = 0;
  // Most records hold neither; the checks spare a call per decode.
  if (!m_phrase.IsNull()) m_phrase.Clear();
  m_mapped = {};
  m_source = {};
  m_changed = {};
  if (m_unknown.GetData() != nullptr) m_unknown.Free();
  m_unknownCount = 0;
}

int CStunMessage::SetTransactionId(const Os::BYTE* id) noexcept {
  if (id == nullptr) {
    Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
    return 0;
  }
  std::memcpy(m_transactionId, id, kTransactionIdSize);
  return 1;
}

int CStunMessage::SetUnknownAttributes(const std::uint16_t* types, std::uint32_t count) noexcept {
  if (types == nullptr || count == 0) {
    m_unknown.Free();
    m_unknownCount = 0;
    return 1;
  }
  if (count > (StunWire::kMaxDatagram) || !m_unknown.Allocate(2 * count)) {
    m_unknownCount = 0;
    return 0;
  }
  for (std::uint32_t i = 0; i < count; ++i) Write16(m_unknown.GetData() + 2 * i, types[i]);
  m_unknownCount = count;
  return 1;
}

int CStunMessage::Encode(KivRT::CByteBuffer* output) const noexcept {
  if (output == nullptr || m_type == 0) return 0;
  if (m_type == kBindingRequest) {
    // A request is its header alone, written straight into its block.
    if (!output->Allocate(kHeaderSize)) return 0;
    Os::BYTE* header = output->GetData();
    Write16(header, m_type);
    Write16(header + 2, 0);
    std::memcpy(header + 4, m_transactionId, kTransactionIdSize);
    return 1;
  }
  // The work area is zeroed only where bytes are written: the header and
  // each value set every byte they cover.
  Os::BYTE work[kMaxDatagram];
  Write16(work, m_type);
  std::memcpy(work + 4, m_transactionId, kTransactionIdSize);
  CAttributeWriter writer(work + kHeaderSize);
  switch (m_type) {
    case kBindingResponse:
      if (!writer.Address(kMappedAddress, m_mapped) || !writer.Address(kSourceAddress, m_source) ||
          !writer.Address(kChangedAddress, m_changed)) {
        return 0;
      }
      break;
    case kBindingErrorResponse:
      if (!writer.ErrorCode(m_errorClass, m_errorNumber, m_phrase)) return 0;
      if (GetErrorCode() == kErrorUnknownAttribute && !writer.UnknownAttributes(m_unknown, m_unknownCount)) return 0;
      break;
    default:
      return 0;
  }
  Write16(work + 2, writer.Written());
  return output->Assign(work, kHeaderSize + writer.Written());
}

int CStunMessage::Decode(const void* bytes, std::uint32_t length, bool* complete, bool* malformed) noexcept {
  Reset();
  if (bytes == nullptr || complete == nullptr || malformed == nullptr) return 0;
  *complete = false;
  *malformed = true;
  const auto* datagram = static_cast<const Os::BYTE*>(bytes);
  if (length < kHeaderSize) return 1;
  const std::uint32_t declared = Read16(datagram + 2);
  if (length != declared + kHeaderSize) return 1;  // trailing bytes are as bad as missing ones
  const std::uint16_t type = Read16(datagram);
  if (type != kBindingResponse && type != kBindingErrorResponse) return 1;
  m_type = type;
  std::memcpy(m_transactionId, datagram + 4, kTransactionIdSize);

  // Every read below stays within the declared length, which equals the
  // datagram's.
  const Os::BYTE* position = datagram + kHeaderSize;
  std::uint32_t remaining = declared;
  while (remaining != 0) {
    if (remaining < kAttributeHeader) return 1;
    const std::uint32_t valueLength = Read16(position + 2);
    if (remaining < valueLength + kAttributeHeader) return 1;
    const std::uint16_t attribute = Read16(position);
    const Os::BYTE* value = position + kAttributeHeader;
    switch (attribute) {
      case kMappedAddress:
      case kSourceAddress:
      case kChangedAddress: {
        CStunAddress& target = attribute == kMappedAddress ? m_mapped : attribute == kSourceAddress ? m_source : m_changed;
        if (m_type != kBindingResponse || !DecodeAddress(value, valueLength, target)) return 1;
        break;
      }
      case kErrorCode:
        if (m_type != kBindingErrorResponse || !DecodeErrorCode(value, valueLength)) return 1;
        break;
      case kResponseAddress: case kChangeRequest: case kUsername: case kPassword: case kMessageIntegrity:
      case kUnknownAttributes: case kReflectedFrom:
        break;
      default:
        if (IsComprehensionRequired(attribute)) {
          // Comprehension required and not understood: well-formed, but no answer.
          *malformed = false;
          return 1;
        }
        break;
    }
    position += valueLength + kAttributeHeader;
    remaining -= valueLength + kAttributeHeader;
  }
  *complete = IsComplete();
  *malformed = false;
  return 1;
}

bool CStunMessage::DecodeAddress(const Os::BYTE* value, std::uint32_t length, CStunAddress& target) noexcept {
  if (length != kAddressValue || value[1] != kFamilyIPv4 || target.m_present) return false;
  target.m_port = Read16(value + 2);
  target.m_address = Read32(value + 4);
  target.m_present = 1;
  return true;
}

bool CStunMessage::DecodeErrorCode(const Os::BYTE* value, std::uint32_t length) noexcept {
  if (length < kErrorCodeValue) return false;
  const std::uint8_t errorClass = value[2] & 0x07;
  const std::uint8_t number = value[3];
  if (errorClass < 1 || errorClass > 6 || number > 99) return false;
  m_errorClass = errorClass;
  m_errorNumber = number;
  if (!m_phrase.IsNull()) m_phrase.Clear();  // a second ERROR-CODE replaces the first
  if (length == kErrorCodeValue) return true;
  // Every byte becomes part of the phrase, NULs and padding included.
  const Os::BYTE* raw = value + kErrorCodeValue;
  const std::uint32_t size = length - kErrorCodeValue;
  // Servers send ASCII phrases; each such byte is its own UTF-16 unit, exactly
  // what the converter gives, so they are widened as they are checked, in one
  // pass. Other text goes through the converter, which sizes the block anew.
  if (!m_phrase.Reserve(size)) {
    m_phrase.Clear();
    return false;
  }
  Os::WCHAR* out = m_phrase.GetBuffer();
  unsigned seen = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    seen |= raw[i];
    out[i] = raw[i];
  }
  if ((seen & 0x80) == 0) return true;
  const char* text = reinterpret_cast<const char*>(raw);
  const int bytes = static_cast<int>(size);
  const int count = Os::MultiByteToWideChar(Os::CP_UTF8, Os::MB_ERR_INVALID_CHARS, text, bytes, nullptr, 0);
  if (count <= 0 || !m_phrase.Reserve(static_cast<std::uint32_t>(count)) ||
      Os::MultiByteToWideChar(Os::CP_UTF8, Os::MB_ERR_INVALID_CHARS, text, bytes, m_phrase.GetBuffer(), count) != count) {
    m_phrase.Clear();
    return false;
  }
  return true;
}

bool CStunMessage::IsComplete() const noexcept {
  switch (m_type) {
    case kBindingResponse:
      return m_mapped.m_present != 0;
    case kBindingErrorResponse:
      return GetErrorCode() != 0;
    default:
      return true;
  }
}

int CStunMessage::Swap(CStunMessage* other) noexcept {
  if (other == nullptr) return 0;
  if (other == this) return 1;
  std::swap(m_type, other->m_type);
  Os::BYTE id[kTransactionIdSize];
  std::memcpy(id, m_transactionId, kTransactionIdSize);
  std::memcpy(m_transactionId, other->m_transactionId, kTransactionIdSize);
  std::memcpy(other->m_transactionId, id, kTransactionIdSize);
  std::swap(m_errorClass, other->m_errorClass);
  std::swap(m_errorNumber, other->m_errorNumber);
  m_phrase.Swap(&other->m_phrase);
  std::swap(m_mapped, other->m_mapped);
  std::swap(m_source, other->m_source);
  std::swap(m_changed, other->m_changed);
  m_unknown.Swap(other->m_unknown);
  std::swap(m_unknownCount, other->m_unknownCount);
  return 1;
}

int CStunMessage::GetMappedAddress(std::uint32_t* address, std::uint16_t* port) const noexcept {
  if (address == nullptr || port == nullptr) {
    Os::SetLastError(Os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  *address = m_mapped.m_address;
  *port = m_mapped.m_port;
  return 1;
}

int CStunMessage::GetReasonPhrase(KivRT::CUnicodeString* output) const noexcept {
  if (output == nullptr) {
    Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
    return 0;
  }
  return output->Assign(m_phrase.GetString());
}

}  // namespace NQelClient

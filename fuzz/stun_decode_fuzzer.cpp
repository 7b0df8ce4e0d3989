// Decodes arbitrary bytes as a received datagram and compares every outcome
// the transaction relies on with an independent reading of the wire format:
// the verdict, the addresses, the error code, the stored phrase, the phrase
// the host reads back and the size the export reports for it. A complete
// answer must also survive encoding and decoding again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/byte_buffer.h"
#include "runtime/strings.h"
#include "stun/stun_message.h"
#include "wire_reading.h"

namespace {

using FuzzCheck::Mismatch;

std::u16string Units(const Os::WCHAR* text, std::size_t count) {
  std::u16string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char16_t>(text[i]));
  return out;
}

void CheckAddress(const char* what, const FuzzCheck::CWireAddress& expected, const NQelClient::CStunAddress& actual) {
  if (expected.present != (actual.m_present != 0)) Mismatch(what, expected.present, actual.m_present);
  if (!expected.present) return;
  if (expected.address != actual.m_address) Mismatch(what, expected.address, actual.m_address);
  if (expected.port != actual.m_port) Mismatch(what, expected.port, actual.m_port);
}

void CheckPhrases(const std::u16string& expected, const NQelClient::CStunMessage& message) {
  // The record keeps every unit; an empty phrase may have no text at all.
  const KivRT::CUnicodeString& stored = message.GetPhrase();
  const std::size_t units = expected.size();
  if (units == 0) {
    if (stored.GetLength() != 0) Mismatch("empty stored phrase length", 0, stored.GetLength());
  } else {
    if (stored.GetSize() < 2 * (units + 1)) Mismatch("stored phrase size", 2 * (units + 1), stored.GetSize());
    if (Units(stored.GetBuffer(), units) != expected) Mismatch("stored phrase text", 0, 1);
    if (stored.GetBuffer()[units] != 0) Mismatch("stored phrase terminator", 0, stored.GetBuffer()[units]);
  }
  // What the instance keeps for the host, and the size in bytes that
  // QELC_GetServerErrorPhrase reports for it: text and terminator.
  KivRT::CUnicodeString host;
  if (!message.GetReasonPhrase(&host)) Mismatch("phrase copy succeeds", 1, 0);
  const std::u16string hostText = FuzzCheck::HostPhrase(expected);
  if (host.IsNull()) Mismatch("phrase copy has a buffer", 1, 0);
  if (host.GetSize() != 2 * (hostText.size() + 1)) Mismatch("reported phrase size", 2 * (hostText.size() + 1), host.GetSize());
  if (Units(host.GetString(), hostText.size() + 1) != hostText + u'\0') Mismatch("host phrase text", 0, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const FuzzCheck::CWireReading expected = FuzzCheck::ReadDatagram(data, size);
  NQelClient::CStunMessage message;
  bool complete = false;
  bool malformed = false;
  if (!message.Decode(data, static_cast<std::uint32_t>(size), &complete, &malformed)) Mismatch("decode runs", 1, 0);
  const bool wantComplete = expected.verdict == FuzzCheck::EVerdict::Complete;
  const bool wantMalformed = expected.verdict == FuzzCheck::EVerdict::Malformed;
  if (complete != wantComplete) Mismatch("complete", wantComplete, complete);
  if (malformed != wantMalformed) Mismatch("malformed", wantMalformed, malformed);
  if (!complete) return 0;

  if (message.GetType() != expected.type) Mismatch("type", expected.type, message.GetType());
  if (std::memcmp(message.GetTransactionId(), data + 4, 16) != 0) Mismatch("transaction id", 0, 1);
  CheckAddress("mapped address", expected.mapped, message.GetMapped());
  CheckAddress("source address", expected.source, message.GetSource());
  CheckAddress("changed address", expected.changed, message.GetChanged());
  std::uint32_t address = 1;
  std::uint16_t port = 1;
  if (!message.GetMappedAddress(&address, &port)) Mismatch("mapped address copy", 1, 0);
  if (address != expected.mapped.address || port != expected.mapped.port) Mismatch("mapped copy", expected.mapped.address, address);
  if (message.GetErrorCode() != expected.errorCode) Mismatch("error code", expected.errorCode, message.GetErrorCode());
  CheckPhrases(expected.phrase, message);

  KivRT::CByteBuffer encoded;
  if (message.Encode(&encoded)) {
    NQelClient::CStunMessage again;
    if (!again.Decode(encoded.GetData(), encoded.GetSize(), &complete, &malformed) || !complete) {
      Mismatch("re-encoded answer is complete", 1, 0);
    }
    if (again.GetType() != message.GetType()) Mismatch("re-encoded type", message.GetType(), again.GetType());
    if (again.GetErrorCode() != message.GetErrorCode()) Mismatch("re-encoded code", message.GetErrorCode(), again.GetErrorCode());
  }
  return 0;
}

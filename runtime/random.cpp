#include "runtime/random.h"

#include "platform/os_random.h"
#include "runtime/last_error.h"
#include "runtime/strings.h"

namespace KivRT {

int GenerateRandomBytes(void* buffer, std::uint32_t length) noexcept {
  if (buffer == nullptr || length == 0) return 0;
  Os::HCRYPTPROV provider = 0;
  if (!Os::CryptAcquireContextW(&provider, nullptr, nullptr, Os::PROV_RSA_FULL, Os::CRYPT_VERIFYCONTEXT) &&
      !Os::CryptAcquireContextW(&provider, nullptr, KIV_WIDE("Intel Hardware Cryptographic Service Provider"),
                                Os::PROV_INTEL_SEC, 0)) {
    return 0;
  }
  const Os::BOOL filled = Os::CryptGenRandom(provider, length, static_cast<Os::BYTE*>(buffer));
  {
    CPreserveLastError keep;  // a failed generation's reason outlives the release
    Os::CryptReleaseContext(provider, 0);
  }
  return filled ? 1 : 0;
}

}  // namespace KivRT

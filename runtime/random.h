// Random bytes from a cryptographic service provider.
#pragma once

#include <cstdint>

namespace KivRT {

// Nonzero when the buffer was filled. Tries the default full RSA provider,
// then the Intel hardware provider; a context that was acquired is always
// released. On failure the buffer contents are undefined.
[[nodiscard]] int GenerateRandomBytes(void* buffer, std::uint32_t length) noexcept;

}  // namespace KivRT

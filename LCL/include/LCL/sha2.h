#pragma once
// SHA-256 (FIPS 180-4) of firmware image parts, computed by libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sha2 {

using sha256_digest = std::array<uint8_t, 32>;

// The standard initial hash value H(0) of SHA-256.
inline constexpr std::array<uint32_t, 8> sha256_initial = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The digest of length bytes at data. Only the standard initial value is
// accepted (the library starts from it); any other is refused with
// INCORRECT_PARAMETER.
sha256_digest sha256_impl(const std::array<uint32_t, 8>& initial, const uint8_t* data,
                          size_t length);

}  // namespace sha2

/*
 * Computes a SHA-256 digest in one call to OpenSSL and throws when the library reports failure or
 * a digest of another length.
 */
#include "LCL/sha2.h"

#include <openssl/evp.h>

#include "Utilities/ErrorHandling.h"

namespace sha2 {

using ZQ::ErrorType;
using ZQ::ZQErrorID;

sha256_digest sha256_impl(const std::array<uint32_t, 8>& initial, const uint8_t* data,
                          size_t length) {
  // EVP_sha256 starts from its own built-in state, so a different initial value could not be
  // honoured and is refused.
  if (initial != sha256_initial)
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_PARAMETER,
             "SHA-256 initial hash value is not the standard one");
  sha256_digest digest{};
  unsigned int written = 0;
  // A zero-length input may come without a buffer.
  static const uint8_t kEmpty = 0;
  if (EVP_Digest(data != nullptr ? data : &kEmpty, length, digest.data(), &written, EVP_sha256(),
                 nullptr) != 1 ||
      written != digest.size())
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::OPERATION_FAILED, "SHA-256 digest failed");
  return digest;
}

}  // namespace sha2

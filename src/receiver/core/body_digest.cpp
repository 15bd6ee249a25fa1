/*
 * Hashes the body in one OpenSSL call and writes each digest byte as two digits, high nibble
 * first: byte 0x0a becomes "0a", 64 characters in all.
 */
#include "receiver/core/body_digest.h"

#include <openssl/evp.h>

namespace ixsentry::receiver {

std::string bodyDigest(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace ixsentry::receiver

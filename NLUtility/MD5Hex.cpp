/*
 * Hashes the bytes with OpenSSL's MD5 and writes each digest byte as two lower-case hex digits,
 * high nibble first.
 */
#include "NLUtility/MD5Hex.h"

#include <openssl/evp.h>

namespace kv::nlutility {

std::string md5Hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // EVP_Digest sets len (16 for MD5), so a byte 0xa7 becomes "a7" and the text is 32 characters
  // long.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace kv::nlutility

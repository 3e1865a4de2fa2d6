/*
 * Computes a file's MD5 through OpenSSL's EVP interface by reading it with plain read() in 256 KiB
 * blocks and then hex-encoding the result. Any open, read or digest failure ends the loop and
 * turns into a status, with the errno from the failure kept for the caller.
 */
#include "files/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace qrl {
namespace {

constexpr std::size_t kReadBlock = 256 * 1024;

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

DigestStatus fileMd5(const std::string& path, std::string& hex) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return DigestStatus::OpenFailed;
  ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  // If the context cannot be created or initialised, ok starts false, so neither the read loop nor
  // the finalisation runs.
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
  std::vector<unsigned char> block(kReadBlock);
  while (ok) {
    const ssize_t count = ::read(descriptor, block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ok = count == 0;
      break;
    }
    ok = EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
  // errno is saved before close so a close error cannot replace the cause the caller sees.
  const int failure = errno;
  ::close(descriptor);
  if (!ok) {
    errno = failure;
    return DigestStatus::ReadFailed;
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  hex.clear();
  for (unsigned int index = 0; index < length; ++index) {
    // Each byte becomes two digits, high nibble first; 0xa5 becomes "a5".
    hex += kHexDigits[digest[index] >> 4];
    hex += kHexDigits[digest[index] & 0x0f];
  }
  return DigestStatus::Ok;
}

}  // namespace qrl

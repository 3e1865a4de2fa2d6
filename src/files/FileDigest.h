// Digests of whole files.
#pragma once

#include <string>

namespace qrl {

enum class DigestStatus {
  Ok,
  OpenFailed,  // the file cannot be opened (errno set)
  ReadFailed,  // reading it failed part-way (errno set)
};

// The MD5 digest (RFC 1321) of the file at `path` as 32 lower-case hex
// digits in `hex`. Reads the file in large blocks; holds no lock.
DigestStatus fileMd5(const std::string& path, std::string& hex);

}  // namespace qrl

/*
 * Reads figures of the running process from /proc: resident memory from the second field of
 * /proc/self/statm, open descriptors from the entries of /proc/self/fd.
 */
#include "platform/ProcessStats.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace qrl {

std::optional<std::uint64_t> residentMemoryBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return std::nullopt;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || pageSize <= 0) return std::nullopt;
  // statm counts pages: 1000 resident pages of 4096 bytes give 4096000 bytes.
  return resident * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> openDescriptorCount() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  // The iterator's own descriptor was counted as well.
  return count > 0 ? count - 1 : 0;
}

}  // namespace qrl

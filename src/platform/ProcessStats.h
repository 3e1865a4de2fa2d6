// Figures of the running process, as the system reports them. Each returns
// nothing when the system does not tell.
#pragma once

#include <cstdint>
#include <optional>

namespace qrl {

// Bytes of the process's memory that are resident.
std::optional<std::uint64_t> residentMemoryBytes();
// File descriptors the process has open.
std::optional<std::uint64_t> openDescriptorCount();

}  // namespace qrl

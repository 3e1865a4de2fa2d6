// cvStream: a growable byte buffer with one cursor for writing and reading.
//
// Writing puts bytes at the cursor and moves it on; `used` is the end of what
// was written. Reading takes bytes from the cursor up to `used`. A new stream
// has room for 256 bytes; a write that does not fit grows the capacity in
// 256-byte steps until it does and moves the content to the new buffer.
// Writers that know how much they will write reserve it first, so a large
// value or table is moved at most once.
#pragma once

#include <cstddef>
#include <memory>

namespace qrl {

inline constexpr std::size_t kStreamGrowthStep = 256;

struct cvStream {
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t cursor = 0;    // read/write position
  std::size_t used = 0;      // bytes written
  std::size_t capacity = 0;  // size of `buffer`
};

// A new, empty stream with room for 256 bytes; null when out of memory.
cvStream* cvStream_Create() noexcept;
void cvStream_Delete(cvStream* stream) noexcept;

// Writes `count` bytes at the cursor. Returns 0, 101 (missing stream, or
// missing bytes with a non-zero count) or 102 (no memory for the growth).
int cvStream_AddBytes(cvStream* stream, const void* bytes, std::size_t count) noexcept;
// Grows the capacity (in 256-byte steps) so that `count` more bytes fit at
// the cursor. Returns 0, 101 or 102 like cvStream_AddBytes.
int cvStream_Reserve(cvStream* stream, std::size_t count) noexcept;

// Copies up to `count` bytes from the cursor into `destination` and moves the
// cursor past them. When fewer remain, logs a WARN line and copies only those.
// Returns the number of bytes copied.
std::size_t cvStream_GetBytes(cvStream* stream, void* destination, std::size_t count) noexcept;
// Reads `count` bytes in place: returns a pointer to them and moves the
// cursor past them; when fewer remain, logs the same WARN line, leaves the
// cursor and returns null. The pointer is valid until the next write.
const unsigned char* cvStream_Consume(cvStream* stream, std::size_t count) noexcept;

// Bytes consumed so far (the cursor).
std::size_t cvStream_GetIndex(const cvStream* stream) noexcept;
// Bytes left to read after the cursor.
std::size_t cvStream_Remaining(const cvStream* stream) noexcept;
void cvStream_Rewind(cvStream* stream) noexcept;

}  // namespace qrl

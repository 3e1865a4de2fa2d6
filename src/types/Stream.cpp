/*
 * Implements a byte buffer that is written and read through one cursor and grows in whole
 * kStreamGrowthStep blocks. Writes go through growTo, which reallocates and copies the used bytes
 * when the cursor plus the count would pass the capacity. Reads use remains to check that the
 * bytes lie between the cursor and used. The cursor never passes used, because writes move used up
 * with the cursor and reads stop at used, so used minus cursor never wraps. Rewinding and then
 * writing overwrites bytes in place.
 */
#include "types/Stream.h"

#include <cstring>
#include <new>

#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "types/ResultCodes.h"

namespace qrl {
namespace {

// Makes the capacity at least `needed`, in whole growth steps.
int growTo(cvStream& stream, std::size_t needed) noexcept {
  if (needed <= stream.capacity) return kCvOk;
  // Rounds up to the next multiple of the step: needing 300 gives 512, and needing exactly 256
  // gives 256.
  const std::size_t capacity = (needed + kStreamGrowthStep - 1) / kStreamGrowthStep * kStreamGrowthStep;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[capacity]);
  if (!buffer) {
    sdkLog(kError, "cvStream_AddBytes: Error allocating new storage for stream");
    return kCvNoMemory;
  }
  // Only the written bytes are copied. On allocation failure the old buffer stays in place.
  if (stream.used > 0) std::memcpy(buffer.get(), stream.buffer.get(), stream.used);
  stream.buffer = std::move(buffer);
  stream.capacity = capacity;
  return kCvOk;
}

bool remains(const cvStream& stream, std::size_t count) {
  if (count <= stream.used - stream.cursor) return true;
  sdkLog(kWarn, "cvStream_GetBytes: byte count of %zu would exceed the length of %zu", count, stream.used);
  return false;
}

}  // namespace

cvStream* cvStream_Create() noexcept {
  std::unique_ptr<cvStream> stream(new (std::nothrow) cvStream);
  if (!stream || growTo(*stream, kStreamGrowthStep) != kCvOk) return nullptr;
  return stream.release();
}

void cvStream_Delete(cvStream* stream) noexcept {
  std::unique_ptr<cvStream> doomed(stream);
}

int cvStream_AddBytes(cvStream* stream, const void* bytes, std::size_t count) noexcept {
  if (stream == nullptr || (bytes == nullptr && count > 0)) {
    sdkLog(kError, "cvStream_AddBytes: NULL Pointer passed in");
    return kCvMissingInput;
  }
  if (count == 0) return kCvOk;
  // Room is counted from the cursor, not from used, since a write after a rewind overwrites
  // existing bytes.
  if (int result = growTo(*stream, stream->cursor + count)) return result;
  std::memcpy(stream->buffer.get() + stream->cursor, bytes, count);
  stream->cursor += count;
  // used only grows, so an overwrite inside the written part keeps the bytes after it.
  if (stream->cursor > stream->used) stream->used = stream->cursor;
  return kCvOk;
}

int cvStream_Reserve(cvStream* stream, std::size_t count) noexcept {
  if (stream == nullptr) {
    sdkLog(kError, "cvStream_Reserve: NULL Pointer passed in");
    return kCvMissingInput;
  }
  return growTo(*stream, stream->cursor + count);
}

std::size_t cvStream_GetBytes(cvStream* stream, void* destination, std::size_t count) noexcept {
  if (stream == nullptr || destination == nullptr) {
    sdkLog(kError, "cvStream_GetBytes: NULL Pointer passed in");
    return 0;
  }
  // A short read copies what is left and returns fewer bytes, so callers must compare the result
  // with count.
  if (!remains(*stream, count)) count = stream->used - stream->cursor;
  if (count > 0) std::memcpy(destination, stream->buffer.get() + stream->cursor, count);
  stream->cursor += count;
  return count;
}

const unsigned char* cvStream_Consume(cvStream* stream, std::size_t count) noexcept {
  if (stream == nullptr || !remains(*stream, count)) return nullptr;
  // The pointer aims into buffer, which a later growth replaces, so it must not be kept across
  // writes.
  const unsigned char* bytes = stream->buffer.get() + stream->cursor;
  stream->cursor += count;
  return bytes;
}

std::size_t cvStream_GetIndex(const cvStream* stream) noexcept {
  return stream != nullptr ? stream->cursor : 0;
}

std::size_t cvStream_Remaining(const cvStream* stream) noexcept {
  return stream != nullptr ? stream->used - stream->cursor : 0;
}

void cvStream_Rewind(cvStream* stream) noexcept {
  if (stream != nullptr) stream->cursor = 0;
}

}  // namespace qrl

// cvPrimitive: one typed value.
//
// `type` is the base type the creator gave (XML, say); `family` its storage
// family, which decides which member holds the value: `value` for the fixed-
// size families, `bytes` for the STRING and BLOB families, `infoTable` for
// INFOTABLE and `inner` for VARIANT (a wrapped primitive of its own type).
// `length` is the size of the value's stream form without the type byte.
// A primitive owns everything it holds; cvPrimitive_Delete frees it all.
//
// Functions that take a pointer to an object they keep (an inner primitive)
// own it from the call on, even when they fail. Creators return null and log
// an ERROR line on failure; TIMESPAN and SCHEDULE values cannot be made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "types/BaseType.h"

namespace qrl {

struct cvInfoTable;
struct cvStream;

// Text is cut to this many bytes when a primitive or name is made from it.
inline constexpr std::size_t kMaxStringLength = 1048576;

struct cvLocation {
  double latitude;
  double longitude;
  double elevation;
};

struct cvPrimitive {
  int32_t type = NOTHING;
  int32_t family = NOTHING;
  uint32_t length = 0;
  union Value {
    bool boolean;
    double number;
    int64_t datetime;  // milliseconds since the Unix epoch
    int64_t longValue;
    int32_t integer;
    cvLocation location;
  } value{};
  std::string bytes;                       // STRING and BLOB families
  std::unique_ptr<cvInfoTable> infoTable;  // INFOTABLE
  std::unique_ptr<cvPrimitive> inner;      // VARIANT

  cvPrimitive();
  ~cvPrimitive();
  cvPrimitive(const cvPrimitive&) = delete;
  cvPrimitive& operator=(const cvPrimitive&) = delete;
};

// The generic constructor. What `value` points to, by the family of `type`:
//   STRING     a null-terminated text (null: empty), copied up to kMaxStringLength bytes
//   BLOB       `byteCount` bytes, copied (null allowed when byteCount is 0)
//   NUMBER     double; BOOLEAN bool; DATETIME and LONG int64_t; INTEGER int32_t;
//   LOCATION   cvLocation (all copied)
//   INFOTABLE  a cvInfoTable whose content moves into a new table of the
//              primitive; the caller keeps the emptied table
//   VARIANT    a cvPrimitive, taken as the inner value
//   NOTHING    nothing (value may be null)
cvPrimitive* cvPrimitive_CreateFromVariable(const void* value, int32_t type, uint32_t byteCount) noexcept;

cvPrimitive* cvPrimitive_CreateFromBoolean(bool value) noexcept;
cvPrimitive* cvPrimitive_CreateFromNumber(double value) noexcept;
cvPrimitive* cvPrimitive_CreateFromDatetime(int64_t millisecondsSinceEpoch) noexcept;
cvPrimitive* cvPrimitive_CreateFromInteger(int32_t value) noexcept;
cvPrimitive* cvPrimitive_CreateFromLocation(double latitude, double longitude, double elevation) noexcept;
// Moves the content of `table` into the primitive (see above).
cvPrimitive* cvPrimitive_CreateFromInfoTable(cvInfoTable* table) noexcept;
cvPrimitive* cvPrimitive_CreateFromImage(const void* bytes, uint32_t byteCount) noexcept;
cvPrimitive* cvPrimitive_CreateFromBlob(const void* bytes, uint32_t byteCount) noexcept;

// Reads a type byte and the value that follows it; null (after log lines) on
// a damaged or unsupported value.
cvPrimitive* cvPrimitive_CreateFromStream(cvStream* stream) noexcept;
// Reads the value of a primitive whose type byte was already read.
cvPrimitive* cvPrimitive_CreateFromStreamTyped(cvStream* stream, int32_t type) noexcept;
// Writes the type byte and the value. Returns 0, 101 (missing primitive or
// stream), 102 (no memory) or 403 (type not writable).
int cvPrimitive_ToStream(const cvPrimitive* primitive, cvStream* stream) noexcept;

void cvPrimitive_Delete(cvPrimitive* primitive) noexcept;

}  // namespace qrl

/*
 * Creates primitives of each supported base type through one generic constructor, which the typed
 * creators call with the address of their argument. The constructor derives the storage family
 * from the type and rejects TIMESPAN and unknown types. fill then copies the value into the member
 * that family uses and sets length to the value's stream size without its type byte. The inner
 * primitive of a VARIANT is taken over at the first step, so it is freed on every failure. An
 * INFOTABLE value is not copied but moved out of the caller's table with cvInfoTable_TakeOver.
 */
#include "types/Primitive.h"

#include <cstring>
#include <new>

#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "types/InfoTable.h"
#include "types/StreamFormat.h"

namespace qrl {
namespace {

// Fills `primitive`, whose type and family are valid, from `value` as
// cvPrimitive_CreateFromVariable describes (the inner value of a VARIANT is
// already in place). False (after its log line) when the value is missing.
bool fill(cvPrimitive& primitive, const void* value, uint32_t byteCount) {
  // Null is accepted only for NOTHING, for a STRING (read as empty) and for a BLOB of zero bytes.
  // Every other family reads through value below.
  const bool mayBeMissing =
      primitive.family == NOTHING || primitive.family == STRING || (primitive.family == BLOB && byteCount == 0);
  if (value == nullptr && !mayBeMissing) {
    sdkLog(kError, "cvPrimitive_CreateFromVariable: NULL Pointer passed in");
    return false;
  }
  switch (primitive.family) {
    case STRING: {
      const char* text = static_cast<const char*>(value);
      if (text != nullptr) primitive.bytes.assign(text, strnlen(text, kMaxStringLength));
      // length comes from the size of the cut text, so a null text gets the stream size of the
      // empty string.
      primitive.length = stringStreamSize(primitive.bytes.size());
      break;
    }
    case BLOB:
      if (byteCount > 0) primitive.bytes.assign(static_cast<const char*>(value), byteCount);
      // length is four bytes more than the data, so a 10-byte blob has length 14.
      primitive.length = 4 + byteCount;
      break;
    case NUMBER:
      // The fixed-size families copy with memcpy, so value needs no particular alignment. Their
      // lengths are stream sizes, for example 24 for the three doubles of a location.
      std::memcpy(&primitive.value.number, value, sizeof(double));
      primitive.length = 8;
      break;
    case BOOLEAN:
      std::memcpy(&primitive.value.boolean, value, sizeof(bool));
      primitive.length = 1;
      break;
    case DATETIME:
      std::memcpy(&primitive.value.datetime, value, sizeof(int64_t));
      primitive.length = 8;
      break;
    case LONG:
      std::memcpy(&primitive.value.longValue, value, sizeof(int64_t));
      primitive.length = 8;
      break;
    case INTEGER:
      std::memcpy(&primitive.value.integer, value, sizeof(int32_t));
      primitive.length = 4;
      break;
    case LOCATION:
      std::memcpy(&primitive.value.location, value, sizeof(cvLocation));
      primitive.length = 24;
      break;
    case INFOTABLE:
      // cvInfoTable_TakeOver returns null only before it moves anything, so on failure the
      // caller's table keeps its content.
      primitive.infoTable.reset(cvInfoTable_TakeOver(static_cast<cvInfoTable*>(const_cast<void*>(value))));
      if (!primitive.infoTable) return false;
      // The new table's length covers its whole stream form, as kept up by cvInfoTable_AddRow.
      primitive.length = primitive.infoTable->length;
      break;
    // The length is one byte more than the inner value, for the inner type byte: a wrapped INTEGER
    // gives 4 + 1 = 5.
    case VARIANT: primitive.length = primitive.inner->length + 1; break;
    default: primitive.length = 0; break;  // NOTHING
  }
  return true;
}

}  // namespace

// These are defined here, where InfoTable.h makes cvInfoTable complete, because destroying the
// unique_ptr<cvInfoTable> member needs the complete type.
cvPrimitive::cvPrimitive() = default;
cvPrimitive::~cvPrimitive() = default;

cvPrimitive* cvPrimitive_CreateFromVariable(const void* value, int32_t type, uint32_t byteCount) noexcept {
  // A VARIANT owns its inner value from here on, whatever happens next.
  std::unique_ptr<cvPrimitive> inner(type == VARIANT ? static_cast<cvPrimitive*>(const_cast<void*>(value)) : nullptr);
  try {
    auto primitive = std::make_unique<cvPrimitive>();
    primitive->type = type;
    primitive->family = storageFamily(type);
    if (primitive->family == TIMESPAN) {
      sdkLog(kWarn, "cvPrimitive_CreateFromVariable: Timespan not handled yet");
      return nullptr;
    }
    if (primitive->family == kNoFamily) {
      sdkLog(kError, "cvPrimitive_CreateFromVariable: Invalid type specified: %d", static_cast<int>(type));
      return nullptr;
    }
    // The inner primitive moves in before fill, which reads its length for VARIANT. If fill fails,
    // it is freed together with the primitive.
    primitive->inner = std::move(inner);
    if (!fill(*primitive, value, byteCount)) return nullptr;
    return primitive.release();
  } catch (const std::bad_alloc&) {
    sdkLog(kError, "cvPrimitive_Create: Error allocating primitive storage");
    sdkLog(kError, "cvPrimitive_CreateFromVariable: Error creating primitve");
    return nullptr;
  }
}

cvPrimitive* cvPrimitive_CreateFromBoolean(bool value) noexcept {
  // fill copies from the address of the parameter, so the parameter's lifetime is long enough.
  return cvPrimitive_CreateFromVariable(&value, BOOLEAN, 0);
}

cvPrimitive* cvPrimitive_CreateFromNumber(double value) noexcept {
  return cvPrimitive_CreateFromVariable(&value, NUMBER, 0);
}

cvPrimitive* cvPrimitive_CreateFromDatetime(int64_t millisecondsSinceEpoch) noexcept {
  return cvPrimitive_CreateFromVariable(&millisecondsSinceEpoch, DATETIME, 0);
}

cvPrimitive* cvPrimitive_CreateFromInteger(int32_t value) noexcept {
  return cvPrimitive_CreateFromVariable(&value, INTEGER, 0);
}

cvPrimitive* cvPrimitive_CreateFromLocation(double latitude, double longitude, double elevation) noexcept {
  const cvLocation location{latitude, longitude, elevation};
  return cvPrimitive_CreateFromVariable(&location, LOCATION, 0);
}

cvPrimitive* cvPrimitive_CreateFromInfoTable(cvInfoTable* table) noexcept {
  // The caller's table still exists afterwards, emptied; the primitive holds a new table with its
  // content.
  return cvPrimitive_CreateFromVariable(table, INFOTABLE, 0);
}

cvPrimitive* cvPrimitive_CreateFromImage(const void* bytes, uint32_t byteCount) noexcept {
  return cvPrimitive_CreateFromVariable(bytes, IMAGE, byteCount);
}

cvPrimitive* cvPrimitive_CreateFromBlob(const void* bytes, uint32_t byteCount) noexcept {
  return cvPrimitive_CreateFromVariable(bytes, BLOB, byteCount);
}

void cvPrimitive_Delete(cvPrimitive* primitive) noexcept {
  std::unique_ptr<cvPrimitive> doomed(primitive);
}

}  // namespace qrl

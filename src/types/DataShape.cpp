/*
 * Builds data shapes from entries and entries from aspects, and works out how many bytes a shape
 * or an entry takes in stream form. Each creator and adder takes its pointer argument into a
 * unique_ptr on entry, so the argument is freed on any failure path and released only once a
 * container holds it. Texts are copied through cutText, which bounds them at kMaxStringLength. The
 * size functions add up the stream layout, and the info table uses the shape size for its length.
 */
#include "types/DataShape.h"

#include <cstring>
#include <new>

#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "types/StreamFormat.h"

namespace qrl {
namespace {

// A null text gives the empty string. strnlen stops at kMaxStringLength, so longer text is cut
// without reading past that bound.
std::string cutText(const char* text) {
  return text != nullptr ? std::string(text, strnlen(text, kMaxStringLength)) : std::string();
}

}  // namespace

cvDataShapeAspect* cvDataShapeAspect_Create(const char* name, cvPrimitive* value) noexcept {
  std::unique_ptr<cvPrimitive> owned(value);
  if (name == nullptr || !owned) {
    sdkLog(kError, "cvDataShapeAspect_Create: NULL Pointer passed in");
    return nullptr;
  }
  try {
    auto aspect = std::make_unique<cvDataShapeAspect>();
    aspect->name = cutText(name);
    aspect->value = std::move(owned);
    return aspect.release();
  } catch (const std::bad_alloc&) {
    sdkLog(kError, "cvDataShapeAspect_Create: Error allocating aspect");
    return nullptr;
  }
}

void cvDataShapeAspect_Delete(cvDataShapeAspect* aspect) noexcept {
  std::unique_ptr<cvDataShapeAspect> doomed(aspect);
}

cvDataShapeEntry* cvDataShapeEntry_Create(const char* name, const char* description, int32_t baseType) noexcept {
  if (name == nullptr) {
    sdkLog(kError, "cvDataShapeEntry_Create: NULL Pointer passed in");
    return nullptr;
  }
  // A code is judged only by baseTypeToString: any code it names "UNKNOWN" is refused.
  if (std::strcmp(baseTypeToString(baseType), "UNKNOWN") == 0) {
    sdkLog(kError, "cvDataShapeEntry_Create: Invalid base type %d", static_cast<int>(baseType));
    return nullptr;
  }
  try {
    auto entry = std::make_unique<cvDataShapeEntry>();
    entry->name = cutText(name);
    entry->description = cutText(description);
    entry->baseType = baseType;
    return entry.release();
  } catch (const std::bad_alloc&) {
    sdkLog(kError, "cvDataShapeEntry_Create: Error allocating datashape entry");
    return nullptr;
  }
}

int cvDataShapeEntry_AddAspect(cvDataShapeEntry* entry, const char* name, cvPrimitive* value) noexcept {
  std::unique_ptr<cvPrimitive> owned(value);
  if (entry == nullptr || name == nullptr || !owned) {
    sdkLog(kError, "cvDataShapeEntry_AddAspect: NULL Pointer passed in");
    return kCvMissingInput;
  }
  // The count is checked before anything is made, so a full list refuses the aspect and the value
  // is freed through owned.
  if (entry->aspects.count() >= kMaxFieldCount) {
    sdkLog(kError, "cvDataShapeEntry_AddAspect: Too many aspects");
    return kCvListRefused;
  }
  // Ownership passes back to cvDataShapeAspect_Create, which frees the value itself when it fails,
  // so a null result leaves nothing to clean up here.
  std::unique_ptr<cvDataShapeAspect> aspect(cvDataShapeAspect_Create(name, owned.release()));
  if (!aspect) return kCvMissingInput;
  // The list's kCvNoMemory is reported as kCvListRefused. A failed add has already deleted the
  // aspect.
  return entry->aspects.add(std::move(aspect)) == kCvOk ? kCvOk : kCvListRefused;
}

void cvDataShapeEntry_Delete(cvDataShapeEntry* entry) noexcept {
  std::unique_ptr<cvDataShapeEntry> doomed(entry);
}

cvDataShape* cvDataShape_Create(cvDataShapeEntry* firstEntry) noexcept {
  std::unique_ptr<cvDataShapeEntry> first(firstEntry);
  std::unique_ptr<cvDataShape> shape(new (std::nothrow) cvDataShape);
  // A null first entry gives an empty shape. If adding it fails, the list deletes the entry and
  // the shape is freed by its unique_ptr.
  if (!shape || (first && shape->entries.add(std::move(first)) != kCvOk)) {
    sdkLog(kError, "cvDataShape_Create: Error allocating datashape");
    return nullptr;
  }
  return shape.release();
}

int cvDataShape_AddEntry(cvDataShape* shape, cvDataShapeEntry* entry) noexcept {
  std::unique_ptr<cvDataShapeEntry> owned(entry);
  if (shape == nullptr || !owned) {
    sdkLog(kError, "cvDataShape_AddEntry: Missing inputs or entry list");
    return kCvMissingInput;
  }
  return shape->entries.add(std::move(owned)) == kCvOk ? kCvOk : kCvListRefused;
}

void cvDataShape_Delete(cvDataShape* shape) noexcept {
  std::unique_ptr<cvDataShape> doomed(shape);
}

std::size_t entryStreamSize(const cvDataShapeEntry& entry) {
  // There is one fixed byte before the name and three after the description. Each aspect adds its
  // name, one more byte (a value's length leaves out its type byte) and the value's own length.
  std::size_t size = 1 + stringStreamSize(entry.name.size()) + stringStreamSize(entry.description.size()) + 1 + 2;
  entry.aspects.forEach([&size](const cvDataShapeAspect& aspect) {
    size += stringStreamSize(aspect.name.size()) + 1 + aspect.value->length;
    return 0;
  });
  return size;
}

std::size_t dataShapeStreamSize(const cvDataShape& shape) {
  // The starting byte is the shape's end marker, so a shape without entries takes one byte.
  std::size_t size = 1;
  shape.entries.forEach([&size](const cvDataShapeEntry& entry) {
    size += entryStreamSize(entry);
    return 0;
  });
  return size;
}

}  // namespace qrl

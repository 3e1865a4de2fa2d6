// Data shapes: the ordered field definitions of an info table.
//
// A data shape holds entries (fields) in field order; each entry has a name,
// an optional description, a base type and a list of aspects (named
// primitive values such as a default or a unit). An absent name or
// description is held as the empty text and written as such.
//
// Functions that take a pointer to an object they keep (an aspect value, an
// entry) own it from the call on, even when they fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "types/List.h"
#include "types/Primitive.h"

namespace qrl {

struct cvStream;

struct cvDataShapeAspect {
  std::string name;
  std::unique_ptr<cvPrimitive> value;
};

struct cvDataShapeEntry {
  std::string name;
  std::string description;
  int32_t baseType = NOTHING;
  cvList<cvDataShapeAspect> aspects;
};

struct cvDataShape {
  cvList<cvDataShapeEntry> entries;
  std::string name;  // empty unless set by the owner; not part of the stream form

  std::size_t entryCount() const { return entries.count(); }
};

// Null when the name or value is missing or on lack of memory.
cvDataShapeAspect* cvDataShapeAspect_Create(const char* name, cvPrimitive* value) noexcept;
void cvDataShapeAspect_Delete(cvDataShapeAspect* aspect) noexcept;

// A new entry without aspects. Null when the name is missing, the base type
// is not a known code, or on lack of memory. Texts are cut to kMaxStringLength.
cvDataShapeEntry* cvDataShapeEntry_Create(const char* name, const char* description, int32_t baseType) noexcept;
// Appends an aspect. Returns 0, 101 (missing entry, name or value) or 400
// (the aspect list is full at 65535 or out of memory).
int cvDataShapeEntry_AddAspect(cvDataShapeEntry* entry, const char* name, cvPrimitive* value) noexcept;
// Reads one entry. Null at the end marker of the shape (no log line) and on a
// damaged entry (after log lines).
cvDataShapeEntry* cvDataShapeEntry_CreateFromStream(cvStream* stream) noexcept;
void cvDataShapeEntry_Delete(cvDataShapeEntry* entry) noexcept;

// A new shape holding `firstEntry`, or no entry when it is null.
cvDataShape* cvDataShape_Create(cvDataShapeEntry* firstEntry) noexcept;
// Appends an entry. Returns 0, 101 (missing shape or entry) or 400 (no memory).
int cvDataShape_AddEntry(cvDataShape* shape, cvDataShapeEntry* entry) noexcept;
// Reads entries up to the end marker; null on a damaged stream.
cvDataShape* cvDataShape_CreateFromStream(cvStream* stream) noexcept;
// Writes every entry and the end marker. Returns 0, 101 or 102 (no memory).
int cvDataShape_ToStream(const cvDataShape* shape, cvStream* stream) noexcept;
void cvDataShape_Delete(cvDataShape* shape) noexcept;

}  // namespace qrl

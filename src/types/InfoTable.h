// Info tables: rows of primitives described by a data shape.
//
// A row holds one primitive per data-shape field, in field order. A table
// owns its data shape and rows; `length` is the size of its whole stream form
// and is kept up to date as rows are added. The table's `lock` guards adding
// rows, looking values up, writing the table out and moving its content.
//
// Functions that take a pointer to an object they keep (a field, a row, a
// data shape) own it from the call on, even when they fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "types/DataShape.h"
#include "types/List.h"
#include "types/Primitive.h"

namespace qrl {

struct cvStream;

struct cvInfoTableRow {
  cvList<cvPrimitive> fields;

  std::size_t fieldCount() const { return fields.count(); }
};

struct cvInfoTable {
  std::unique_ptr<cvDataShape> dataShape;
  cvList<cvInfoTableRow> rows;
  uint32_t length = 0;
  mutable std::mutex lock;
};

// A new row holding `firstField`, or no field when it is null.
cvInfoTableRow* cvInfoTableRow_Create(cvPrimitive* firstField) noexcept;
// Appends a field. Returns 0, 101 (missing row or field) or 400 (the row is
// full at 65535 fields or out of memory).
int cvInfoTableRow_AddEntry(cvInfoTableRow* row, cvPrimitive* field) noexcept;
// Reads one row. Null at the end marker of the rows (TRACE line) and on a
// damaged row (after log lines).
cvInfoTableRow* cvInfoTableRow_CreateFromStream(cvStream* stream) noexcept;
void cvInfoTableRow_Delete(cvInfoTableRow* row) noexcept;

// A new table without rows on `dataShape`; null when the shape is missing.
cvInfoTable* cvInfoTable_Create(cvDataShape* dataShape) noexcept;
// Appends a row under the lock and adds its size to `length`. Returns 0, 101
// (missing table or row) or 102 (no memory).
int cvInfoTable_AddRow(cvInfoTable* table, cvInfoTableRow* row) noexcept;
// Reads a data shape and rows up to their end markers; `length` is the number
// of bytes read. Null on a damaged stream (never a partial table).
cvInfoTable* cvInfoTable_CreateFromStream(cvStream* stream) noexcept;
// Writes the table under its lock. Returns 0, 101, 102 or 403 (a field that
// cannot be written).
int cvInfoTable_ToStream(const cvInfoTable* table, cvStream* stream) noexcept;
// A deep copy, made by writing the table to a stream and reading it back.
cvInfoTable* cvInfoTable_Copy(const cvInfoTable* table) noexcept;
// Moves shape, rows and length into a new table and leaves `table` empty
// (no shape, no rows) but usable.
cvInfoTable* cvInfoTable_TakeOver(cvInfoTable* table) noexcept;
// Finds the value of field `fieldName` (exact name) in row `rowIndex`
// (0-based). Returns 0 with `*value` set (still owned by the table), 101
// (missing table, name or out pointer) or 402 (no such field or row; WARN).
int cvInfoTable_GetEntry(const cvInfoTable* table, const char* fieldName, int rowIndex, cvPrimitive** value) noexcept;
void cvInfoTable_Delete(cvInfoTable* table) noexcept;

}  // namespace qrl

/*
 * Builds info tables from a data shape and rows of primitives, keeps each table's length equal to
 * the size of its stream form, and finds single values by field name and row number. Creation sets
 * length to the shape's size plus the rows' end marker, and each successful cvInfoTable_AddRow
 * adds that row's size under the table's lock. Copying writes the table to a temporary stream and
 * reads it back. cvInfoTable_TakeOver moves the shape and rows into a fresh table and resets the
 * source's length to the empty form. Lookups map a field name to its position in the shape and use
 * that position as the index into the row.
 */
#include "types/InfoTable.h"

#include <cstring>
#include <new>

#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "types/Stream.h"
#include "types/StreamFormat.h"

namespace qrl {
namespace {

// The stream form of a table without shape or rows: the two end markers.
constexpr uint32_t kEmptyTableLength = 2;

// Position of the field called `name` in `shape`, or -1.
int fieldPosition(const cvDataShape& shape, const char* name) {
  int position = 0;
  // forEach stops at the first entry whose name matches, so with duplicate names the earliest
  // wins. position counts the entries passed before it: looking up "b" in a, b, c gives 1.
  const int found = shape.entries.forEach([&](const cvDataShapeEntry& entry) {
    if (entry.name == name) return 1;
    ++position;
    return 0;
  });
  return found ? position : -1;
}

}  // namespace

cvInfoTableRow* cvInfoTableRow_Create(cvPrimitive* firstField) noexcept {
  std::unique_ptr<cvPrimitive> first(firstField);
  std::unique_ptr<cvInfoTableRow> row(new (std::nothrow) cvInfoTableRow);
  // A null first field gives an empty row. A failed add has already deleted the field, and the
  // unique_ptr frees the row.
  if (!row || (first && row->fields.add(std::move(first)) != kCvOk)) {
    sdkLog(kError, "cvInfoTableRow_Create: Error allocating row");
    return nullptr;
  }
  return row.release();
}

int cvInfoTableRow_AddEntry(cvInfoTableRow* row, cvPrimitive* field) noexcept {
  std::unique_ptr<cvPrimitive> owned(field);
  if (row == nullptr || !owned) {
    sdkLog(kError, "cvInfoTableRow_AddEntry: NULL Pointer passed in");
    return kCvMissingInput;
  }
  // The count is checked before adding, so a full row refuses the field, which owned then frees.
  if (row->fields.count() >= kMaxFieldCount) {
    sdkLog(kError, "cvInfoTableRow_AddEntry: Too many fields");
    return kCvListRefused;
  }
  return row->fields.add(std::move(owned)) == kCvOk ? kCvOk : kCvListRefused;
}

void cvInfoTableRow_Delete(cvInfoTableRow* row) noexcept {
  std::unique_ptr<cvInfoTableRow> doomed(row);
}

std::size_t rowStreamSize(const cvInfoTableRow& row) {
  // Each row has three fixed bytes, plus for each field one type byte and its value's length. A
  // row of one INTEGER and one NUMBER takes 3 + 5 + 9 = 17 bytes.
  std::size_t size = 1 + 2;
  row.fields.forEach([&size](const cvPrimitive& field) {
    size += 1 + field.length;
    return 0;
  });
  return size;
}

cvInfoTable* cvInfoTable_Create(cvDataShape* dataShape) noexcept {
  std::unique_ptr<cvDataShape> shape(dataShape);
  if (!shape) {
    sdkLog(kError, "cvInfoTable_Create: DataShape required");
    return nullptr;
  }
  std::unique_ptr<cvInfoTable> table(new (std::nothrow) cvInfoTable);
  if (!table) {
    sdkLog(kError, "cvInfoTable_Create: Error allocating InfoTable row list or mutex");
    return nullptr;
  }
  // One byte for the rows' end marker follows the shape. A shape without entries gives 1 + 1 = 2,
  // the same as kEmptyTableLength.
  table->length = static_cast<uint32_t>(dataShapeStreamSize(*shape) + 1);
  table->dataShape = std::move(shape);
  return table.release();
}

int cvInfoTable_AddRow(cvInfoTable* table, cvInfoTableRow* row) noexcept {
  std::unique_ptr<cvInfoTableRow> owned(row);
  if (table == nullptr || !owned) {
    sdkLog(kError, "cvInfoTable_AddRow: NULL Pointer passed in");
    return kCvMissingInput;
  }
  std::lock_guard lock(table->lock);
  // The size is taken before the move, since owned is empty afterwards. length grows only when the
  // list took the row, so it stays in step with rows.
  const auto size = static_cast<uint32_t>(rowStreamSize(*owned));
  const int result = table->rows.add(std::move(owned));
  if (result == kCvOk) table->length += size;
  return result;
}

cvInfoTable* cvInfoTable_Copy(const cvInfoTable* table) noexcept {
  if (table == nullptr) {
    sdkLog(kError, "cvInfoTable_Copy: NULL Pointer passed in");
    return nullptr;
  }
  std::unique_ptr<cvStream, decltype(&cvStream_Delete)> stream(cvStream_Create(), &cvStream_Delete);
  // The deleter frees the stream on every return. Writing leaves the cursor at the end, so the
  // rewind lets the read start at the first byte.
  if (!stream || cvInfoTable_ToStream(table, stream.get()) != kCvOk) return nullptr;
  cvStream_Rewind(stream.get());
  return cvInfoTable_CreateFromStream(stream.get());
}

cvInfoTable* cvInfoTable_TakeOver(cvInfoTable* table) noexcept {
  if (table == nullptr) {
    sdkLog(kError, "cvInfoTable_TakeOver: NULL Pointer passed in");
    return nullptr;
  }
  // The new table is allocated before the source is locked, so an allocation failure leaves the
  // source untouched.
  std::unique_ptr<cvInfoTable> taken(new (std::nothrow) cvInfoTable);
  if (!taken) {
    sdkLog(kError, "cvInfoTable_Create: Error allocating InfoTable row list or mutex");
    return nullptr;
  }
  std::lock_guard lock(table->lock);
  // The source's shape becomes null and its rows are exchanged with the new table's empty list.
  // The source ends with no shape, no rows and the length of an empty table.
  taken->dataShape = std::move(table->dataShape);
  taken->rows.swap(table->rows);
  taken->length = table->length;
  table->length = kEmptyTableLength;
  return taken.release();
}

int cvInfoTable_GetEntry(const cvInfoTable* table, const char* fieldName, int rowIndex, cvPrimitive** value) noexcept {
  if (table == nullptr || fieldName == nullptr || value == nullptr) {
    sdkLog(kError, "cvInfoTable_GetEntry: NULL Pointer passed in");
    return kCvMissingInput;
  }
  std::lock_guard lock(table->lock);
  // A table without a shape treats every name as missing.
  const int position = table->dataShape ? fieldPosition(*table->dataShape, fieldName) : -1;
  if (position < 0) {
    const char* shapeName = table->dataShape ? table->dataShape->name.c_str() : "";
    sdkLog(kWarn, "InfoTable precheck: Name \"%s\" not found in datashape \"%s\"", fieldName, shapeName);
    return kCvNotFound;
  }
  // A negative index is refused before the cast, which would otherwise turn it into a huge index.
  // get also gives null for any index at or past the row count.
  const cvInfoTableRow* row = rowIndex >= 0 ? table->rows.get(static_cast<std::size_t>(rowIndex)) : nullptr;
  if (row == nullptr) {
    sdkLog(kWarn, "InfoTable precheck: Row %d not found in infotable", rowIndex);
    return kCvNotFound;
  }
  // A row shorter than the shape has no value at that position and also yields kCvNotFound.
  cvPrimitive* field = row->fields.get(static_cast<std::size_t>(position));
  if (field == nullptr) {
    sdkLog(kWarn, "InfoTable precheck: Name \"%s\" not found in row %d", fieldName, rowIndex);
    return kCvNotFound;
  }
  *value = field;
  // The pointer stays owned by the row and is valid until the row is deleted.
  return kCvOk;
}

void cvInfoTable_Delete(cvInfoTable* table) noexcept {
  std::unique_ptr<cvInfoTable> doomed(table);
}

}  // namespace qrl

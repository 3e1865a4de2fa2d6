// Builds an info table of 100,000 rows x 8 mixed fields through the C API,
// writes it to a stream, reads it back, copies and deletes it; prints rows
// per second for each step (best of five runs) and the stream size. What a
// step makes is deleted after its clock stops; deleting is a step of its own.
//
// Reference in the same run: the rows written field by field into a stream
// that is not sized in advance, so that it grows only in 256-byte steps.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "types/InfoTable.h"
#include "types/Stream.h"

namespace {

using namespace qrl;

struct Deleter {
  void operator()(cvStream* stream) const { cvStream_Delete(stream); }
  void operator()(cvInfoTable* table) const { cvInfoTable_Delete(table); }
};
using Stream = std::unique_ptr<cvStream, Deleter>;
using Table = std::unique_ptr<cvInfoTable, Deleter>;

constexpr int kRows = 100000;
constexpr int kRuns = 5;

cvDataShape* sensorShape() {
  const struct {
    const char* name;
    int32_t type;
  } fields[] = {{"name", STRING},   {"description", STRING}, {"value", NUMBER},   {"valid", BOOLEAN},
                {"time", DATETIME}, {"quality", INTEGER},    {"where", LOCATION}, {"raw", BLOB}};
  cvDataShape* shape = cvDataShape_Create(nullptr);
  for (const auto& field : fields)
    cvDataShape_AddEntry(shape, cvDataShapeEntry_Create(field.name, nullptr, field.type));
  return shape;
}

Table buildTable() {
  Table table(cvInfoTable_Create(sensorShape()));
  const char raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char name[32];
  for (int i = 0; i < kRows; ++i) {
    std::snprintf(name, sizeof name, "sensor-%06d", i);
    cvInfoTableRow* row = cvInfoTableRow_Create(cvPrimitive_CreateFromVariable(name, STRING, 0));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromVariable("temperature of the north pump housing", STRING, 0));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromNumber(20.0 + i * 0.001));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromBoolean(i % 3 != 0));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromDatetime(1700000000000 + i));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromInteger(i % 100));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromLocation(48.137, 11.575, 519.0));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromBlob(raw, sizeof raw));
    if (cvInfoTable_AddRow(table.get(), row) != 0) std::abort();
  }
  return table;
}

// The reference: every field appended with cvPrimitive_ToStream to a stream
// that grows only as each write needs.
Stream writeWithoutReserving(const cvInfoTable& table, int rows) {
  Stream stream(cvStream_Create());
  cvDataShape_ToStream(table.dataShape.get(), stream.get());
  for (int i = 0; i < rows; ++i) {
    const cvInfoTableRow& row = *table.rows.get(i);
    const unsigned char head[] = {0x01, 0x00, 0x08};
    cvStream_AddBytes(stream.get(), head, sizeof head);
    row.fields.forEach([&stream](const cvPrimitive& field) { return cvPrimitive_ToStream(&field, stream.get()); });
  }
  cvStream_AddBytes(stream.get(), "", 1);
  return stream;
}

// The best time of kRuns runs of `step`; its result is dropped untimed.
template <typename Step>
double bestSeconds(Step step) {
  double best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    [[maybe_unused]] auto result = step();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void report(const char* step, int rows, double seconds) {
  std::printf("%-44s %8.1f ms  %10.0f rows/s\n", step, seconds * 1e3, rows / seconds);
}

}  // namespace

int main() {
  report("build (create rows, add to table)", kRows, bestSeconds(buildTable));
  Table table = buildTable();

  Stream stream;
  report("write (cvInfoTable_ToStream)", kRows, bestSeconds([&table, &stream] {
           stream.reset(cvStream_Create());
           if (cvInfoTable_ToStream(table.get(), stream.get()) != 0) std::abort();
           return 0;
         }));
  report("read (cvInfoTable_CreateFromStream)", kRows, bestSeconds([&stream] {
           cvStream_Rewind(stream.get());
           Table read(cvInfoTable_CreateFromStream(stream.get()));
           if (!read) std::abort();
           return read;
         }));
  report("copy (cvInfoTable_Copy)", kRows, bestSeconds([&table] { return Table(cvInfoTable_Copy(table.get())); }));
  double deleteSeconds = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    Table doomed = buildTable();
    const auto start = std::chrono::steady_clock::now();
    doomed.reset();
    deleteSeconds =
        std::min(deleteSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  report("delete (cvInfoTable_Delete)", kRows, deleteSeconds);

  constexpr int kReferenceRows = 20000;
  report("reference: 20,000 rows, 256-byte growth only", kReferenceRows,
         bestSeconds([&table] { return writeWithoutReserving(*table, kReferenceRows); }));

  std::printf("stream size: %zu bytes for %d rows (%.1f bytes per row); table length field %u\n", stream->used, kRows,
              static_cast<double>(stream->used) / kRows, table->length);
  return 0;
}

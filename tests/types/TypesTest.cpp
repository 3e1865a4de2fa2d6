// Base types, streams, lists and the in-memory behaviour of primitives, data
// shapes and info tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "TypesTestSupport.h"
#include "types/ResultCodes.h"

namespace qrl {
namespace {

using test::bytesOf;
using test::LogCapture;
using test::Owned;
using test::written;

// Each known name must map to its code and back, and to its storage family. NOTHING's code is -1,
// the same value baseTypeFromString gives for any unknown name, so -1 alone does not tell the two
// apart.
TEST(BaseTypes, NamesCodesAndFamilies) {
  const struct {
    const char* name;
    int32_t code, family;
  } cases[] = {{"NOTHING", -1, NOTHING},
               {"STRING", 0, STRING},
               {"XML", 7, STRING},
               {"IMAGE", 10, BLOB},
               {"BLOB", 21, BLOB},
               {"VARIANT", 18, VARIANT},
               {"INTEGER", 22, INTEGER},
               {"LONG", 23, LONG},
               {"PROPERTYNAME", 50, STRING},
               {"THINGNAME", 100, STRING},
               {"DASHBOARDNAME", 120, STRING},
               {"TIMESPAN", 4, TIMESPAN},
               {"SCHEDULE", 17, kNoFamily}};
  // The streamed messages name the failing case, because all cases share the same three checks.
  for (const auto& c : cases) {
    EXPECT_EQ(baseTypeFromString(c.name), c.code) << c.name;
    EXPECT_STREQ(baseTypeToString(c.code), c.name);
    EXPECT_EQ(storageFamily(c.code), c.family) << c.name;
  }
  // Names are matched exactly: lower-case "string", mixed case, an empty name and an unlisted word
  // all give -1, as does a null pointer below.
  for (const char* unknown : {"string", "Number", "", "FOO"}) EXPECT_EQ(baseTypeFromString(unknown), -1) << unknown;
  EXPECT_EQ(baseTypeFromString(nullptr), -1);
  // These codes lie in gaps between known codes (19, 24, 49, 53, 99, 103, 121) or below NOTHING
  // (-2); each must name itself "UNKNOWN" and belong to no family.
  for (int32_t code : {19, 24, 49, 53, 99, 103, 121, -2}) {
    EXPECT_STREQ(baseTypeToString(code), "UNKNOWN") << code;
    EXPECT_EQ(storageFamily(code), kNoFamily) << code;
  }
}

// A new stream holds 256 bytes. Writing 200 keeps that size, 300 in total needs 512, and 900 needs
// 1024. The index equals the 900 bytes written because the stream is never rewound.
TEST(Streams, GrowIn256ByteStepsKeepingTheContent) {
  Owned<cvStream> stream(cvStream_Create());
  EXPECT_EQ(stream->capacity, 256u);
  const std::string first(200, 'a'), second(100, 'b'), third(600, 'c');
  ASSERT_EQ(cvStream_AddBytes(stream.get(), first.data(), first.size()), 0);
  EXPECT_EQ(stream->capacity, 256u);
  ASSERT_EQ(cvStream_AddBytes(stream.get(), second.data(), second.size()), 0);
  EXPECT_EQ(stream->capacity, 512u);
  ASSERT_EQ(cvStream_AddBytes(stream.get(), third.data(), third.size()), 0);
  EXPECT_EQ(stream->capacity, 1024u);
  EXPECT_EQ(bytesOf(*stream), first + second + third);
  EXPECT_EQ(cvStream_GetIndex(stream.get()), 900u);
}

// The stream holds six bytes. After reading four, a request for five copies only the two that
// remain and moves the index to the end.
TEST(Streams, ReadingPastTheEndCopiesWhatRemainsAndWarns) {
  Owned<cvStream> stream(cvStream_Create());
  cvStream_AddBytes(stream.get(), "abcdef", 6);
  cvStream_Rewind(stream.get());
  char buffer[8] = {};
  EXPECT_EQ(cvStream_GetBytes(stream.get(), buffer, 4), 4u);
  // The capture starts after the first read, so the only line it holds comes from the short read.
  // That line reports the full length of 6, not the two remaining bytes.
  LogCapture log;
  EXPECT_EQ(cvStream_GetBytes(stream.get(), buffer, 5), 2u);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(cvStream_GetIndex(stream.get()), 6u);
  EXPECT_EQ(log.all(), "[WARN ] cvStream_GetBytes: byte count of 5 would exceed the length of 6\n");
}

// Items come back in insertion order, and an index past the last item gives null.
TEST(Lists, KeepOrderAndStopVisitingOnRequest) {
  cvList<int> list;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list.add(std::make_unique<int>(i)), 0);
  EXPECT_EQ(list.count(), 5u);
  EXPECT_EQ(*list.get(4), 4);
  EXPECT_EQ(list.get(5), nullptr);
  int visited = 0;
  // The comma expression counts the visit and then returns 7 at value 2. forEach stops at the
  // first non-zero return and passes it on, so it visits only the values 0, 1 and 2.
  EXPECT_EQ(list.forEach([&visited](int& value) { return ++visited, value == 2 ? 7 : 0; }), 7);
  EXPECT_EQ(visited, 3);
  list.clear();
  EXPECT_EQ(list.count(), 0u);
}

// For every kind of primitive, including a 128-byte string, a variant wrapping a number and
// NOTHING, the written form must be exactly one byte longer than the stored length.
TEST(Primitives, LengthIsTheSizeOfTheValueStreamForm) {
  const std::string long128(128, 'x');
  const char* const text = "hello";
  const struct {
    const char* name;
    cvPrimitive* primitive;
  } cases[] = {
      {"short string", cvPrimitive_CreateFromVariable(text, JSON, 0)},
      {"128-byte string", cvPrimitive_CreateFromVariable(long128.c_str(), STRING, 0)},
      {"blob", cvPrimitive_CreateFromBlob("abc", 3)},
      {"boolean", cvPrimitive_CreateFromBoolean(false)},
      {"number", cvPrimitive_CreateFromNumber(2.5)},
      {"datetime", cvPrimitive_CreateFromDatetime(1)},
      {"integer", cvPrimitive_CreateFromInteger(1)},
      {"location", cvPrimitive_CreateFromLocation(1, 2, 3)},
      {"variant", cvPrimitive_CreateFromVariable(cvPrimitive_CreateFromNumber(1), VARIANT, 0)},
      {"nothing", cvPrimitive_CreateFromVariable(nullptr, NOTHING, 0)},
  };
  for (const auto& c : cases) {
    // Ownership is taken case by case inside the loop, so each primitive is deleted at the end of
    // its iteration.
    Owned<cvPrimitive> primitive(c.primitive);
    ASSERT_TRUE(primitive) << c.name;
    EXPECT_EQ(1 + primitive->length, written(primitive.get()).size()) << c.name;
  }
}

// Text one byte longer than kMaxStringLength plus nine more is cut to exactly kMaxStringLength
// bytes. Its length then counts four bytes beyond the kept text.
TEST(Primitives, LongTextIsCutAtOneMebibyte) {
  const std::string huge(kMaxStringLength + 10, 'h');
  Owned<cvPrimitive> primitive(cvPrimitive_CreateFromVariable(huge.c_str(), TEXT, 0));
  EXPECT_EQ(primitive->bytes.size(), kMaxStringLength);
  EXPECT_EQ(primitive->length, kMaxStringLength + 4);
}

// Each case pairs a call that returns true when it fails in the expected way with the exact log
// line that the failure must produce.
TEST(Primitives, InvalidRequestsGiveNullOrCodesWithTheirLogLines) {
  // A static object can be used inside the captureless lambdas below, so its address can be passed
  // as the TIMESPAN input.
  static constexpr int32_t two = 2;
  const struct {
    const char* name;
    std::function<bool()> fails;
    const char* line;
  } cases[] = {
      {"TIMESPAN", [] { return !Owned<cvPrimitive>(cvPrimitive_CreateFromVariable(&two, TIMESPAN, 0)); },
       "[WARN ] cvPrimitive_CreateFromVariable: Timespan not handled yet"},
      {"SCHEDULE", [] { return !Owned<cvPrimitive>(cvPrimitive_CreateFromVariable("x", SCHEDULE, 0)); },
       "[ERROR] cvPrimitive_CreateFromVariable: Invalid type specified: 17"},
      {"unknown code", [] { return !Owned<cvPrimitive>(cvPrimitive_CreateFromVariable("x", 99, 0)); },
       "[ERROR] cvPrimitive_CreateFromVariable: Invalid type specified: 99"},
      {"missing number", [] { return !Owned<cvPrimitive>(cvPrimitive_CreateFromVariable(nullptr, NUMBER, 0)); },
       "[ERROR] cvPrimitive_CreateFromVariable: NULL Pointer passed in"},
      {"missing variant", [] { return !Owned<cvPrimitive>(cvPrimitive_CreateFromVariable(nullptr, VARIANT, 0)); },
       "[ERROR] cvPrimitive_CreateFromVariable: NULL Pointer passed in"},
      {"write without primitive", [] { return cvPrimitive_ToStream(nullptr, nullptr) == kCvMissingInput; },
       "[ERROR] cvPrimitive_ToStream: NULL Pointer passed in"},
      {"write a TIMESPAN",
       [] {
         // A TIMESPAN value is refused, yet one byte has already reached the stream. The SCHEDULE
         // case below has no family and leaves the stream empty.
         cvPrimitive timespan;
         timespan.type = timespan.family = TIMESPAN;
         Owned<cvStream> stream(cvStream_Create());
         return cvPrimitive_ToStream(&timespan, stream.get()) == kCvTypeNotWritable && stream->used == 1;
       },
       "[WARN ] cvPrimitive_ToStream: Not handled yet"},
      {"write a SCHEDULE",
       [] {
         cvPrimitive schedule;
         schedule.type = SCHEDULE;
         schedule.family = kNoFamily;
         Owned<cvStream> stream(cvStream_Create());
         return cvPrimitive_ToStream(&schedule, stream.get()) == kCvTypeNotWritable && stream->used == 0;
       },
       "[ERROR] cvPrimitive_ToStream: Invalid type specified: 17"},
      {"add bytes without stream", [] { return cvStream_AddBytes(nullptr, "x", 1) == kCvMissingInput; },
       "[ERROR] cvStream_AddBytes: NULL Pointer passed in"},
      {"entry without shape",
       [] { return cvDataShape_AddEntry(nullptr, cvDataShapeEntry_Create("a", nullptr, STRING)) == kCvMissingInput; },
       "[ERROR] cvDataShape_AddEntry: Missing inputs or entry list"},
      {"entry of an unknown type", [] { return !Owned<cvDataShapeEntry>(cvDataShapeEntry_Create("a", nullptr, 19)); },
       "[ERROR] cvDataShapeEntry_Create: Invalid base type 19"},
      {"table without shape", [] { return !Owned<cvInfoTable>(cvInfoTable_Create(nullptr)); },
       "[ERROR] cvInfoTable_Create: DataShape required"},
  };
  // A new capture for each case clears the shared line list. Each case is therefore checked only
  // against its own output, and contains() needs the whole line to match.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_TRUE(c.fails()) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.all();
  }
}

// A table "Sensors" of fields id (INTEGER) and name (STRING) with rows
// (1, "one") and (2, "two").
Owned<cvInfoTable> sensors() {
  // The shape starts from the id entry, and name is appended after it. Each row gives its values
  // in that same order: the integer first, then the string.
  cvDataShape* shape = cvDataShape_Create(cvDataShapeEntry_Create("id", nullptr, INTEGER));
  cvDataShape_AddEntry(shape, cvDataShapeEntry_Create("name", "display name", STRING));
  shape->name = "Sensors";
  Owned<cvInfoTable> table(cvInfoTable_Create(shape));
  for (int32_t id : {1, 2}) {
    cvInfoTableRow* row = cvInfoTableRow_Create(cvPrimitive_CreateFromInteger(id));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromVariable(id == 1 ? "one" : "two", STRING, 0));
    // A failed add is recorded against the calling test, because this helper runs inside it.
    EXPECT_EQ(cvInfoTable_AddRow(table.get(), row), 0);
  }
  return table;
}

// Rows are found by a zero-based index and fields by their exact name: index 1 is the second row,
// which holds "two".
TEST(InfoTables, GetEntryFindsValuesAndWarnsAboutMissingOnes) {
  Owned<cvInfoTable> table = sensors();
  cvPrimitive* value = nullptr;
  ASSERT_EQ(cvInfoTable_GetEntry(table.get(), "name", 1, &value), 0);
  EXPECT_EQ(value->bytes, "two");
  ASSERT_EQ(cvInfoTable_GetEntry(table.get(), "id", 0, &value), 0);
  EXPECT_EQ(value->value.integer, 1);

  LogCapture log;
  // Field names are case-sensitive, so "Name" is not in the shape, and the warning quotes both the
  // field and the shape name.
  EXPECT_EQ(cvInfoTable_GetEntry(table.get(), "Name", 0, &value), kCvNotFound);
  EXPECT_TRUE(log.contains("[WARN ] InfoTable precheck: Name \"Name\" not found in datashape \"Sensors\""));
  // With two rows, the index 2 is one past the end, and -1 is rejected too. A null output pointer
  // gives a different code, kCvMissingInput.
  EXPECT_EQ(cvInfoTable_GetEntry(table.get(), "id", 2, &value), kCvNotFound);
  EXPECT_TRUE(log.contains("[WARN ] InfoTable precheck: Row 2 not found in infotable"));
  EXPECT_EQ(cvInfoTable_GetEntry(table.get(), "id", -1, &value), kCvNotFound);
  EXPECT_EQ(cvInfoTable_GetEntry(table.get(), "id", 0, nullptr), kCvMissingInput);

  // A row shorter than the shape has no value for the later fields.
  cvInfoTable_AddRow(table.get(), cvInfoTableRow_Create(cvPrimitive_CreateFromInteger(3)));
  // Row index 2 is now the third row, which holds only id, so its name field cannot be found even
  // though the shape defines it.
  EXPECT_EQ(cvInfoTable_GetEntry(table.get(), "name", 2, &value), kCvNotFound);
}

// The long name, description and aspect check that the stored length matches the written size.
// Checking again after AddRow shows that adding a row keeps the length current.
TEST(InfoTables, LengthFollowsTheStreamFormWithLongNames) {
  const std::string name(300, 'n'), description(128, 'd'), aspect(200, 'a');
  cvDataShapeEntry* entry = cvDataShapeEntry_Create(name.c_str(), description.c_str(), NUMBER);
  cvDataShapeEntry_AddAspect(entry, aspect.c_str(), cvPrimitive_CreateFromVariable(aspect.c_str(), STRING, 0));
  Owned<cvInfoTable> table(cvInfoTable_Create(cvDataShape_Create(entry)));
  EXPECT_EQ(table->length, written(table.get()).size());
  cvInfoTable_AddRow(table.get(), cvInfoTableRow_Create(cvPrimitive_CreateFromNumber(1)));
  EXPECT_EQ(table->length, written(table.get()).size());
}

// TakeOver hands the shape and rows to a new table whose written form and length are unchanged.
// The source is left with no shape, no rows, and a two-zero-byte form of length 2.
TEST(InfoTables, TakeOverMovesTheContentAndLeavesAnEmptyTable) {
  Owned<cvInfoTable> source = sensors();
  const std::string before = written(source.get());
  Owned<cvInfoTable> taken(cvInfoTable_TakeOver(source.get()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(written(taken.get()), before);
  EXPECT_EQ(taken->length, before.size());
  EXPECT_FALSE(source->dataShape);
  EXPECT_EQ(source->rows.count(), 0u);
  EXPECT_EQ(written(source.get()), std::string(2, '\0'));
  EXPECT_EQ(source->length, 2u);

  // A primitive made from a table takes its content the same way.
  Owned<cvPrimitive> field(cvPrimitive_CreateFromInfoTable(taken.get()));
  // The primitive's length equals the table's written size, and it now holds both rows that were
  // taken from taken.
  EXPECT_EQ(field->length, before.size());
  EXPECT_EQ(field->infoTable->rows.count(), 2u);
  EXPECT_EQ(taken->rows.count(), 0u);
}

TEST(InfoTables, FieldAndAspectCountsStopAt65535) {
  // A row created from null starts with no fields, since 65535 adds later give a count of exactly
  // 65535.
  Owned<cvInfoTableRow> row(cvInfoTableRow_Create(nullptr));
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(cvInfoTableRow_AddEntry(row.get(), cvPrimitive_CreateFromBoolean(true)), 0);
  LogCapture log;
  // The 65536th field is refused with kCvListRefused, and the count stays at 65535.
  EXPECT_EQ(cvInfoTableRow_AddEntry(row.get(), cvPrimitive_CreateFromBoolean(true)), kCvListRefused);
  EXPECT_EQ(row->fieldCount(), 65535u);
  EXPECT_TRUE(log.contains("[ERROR] cvInfoTableRow_AddEntry: Too many fields"));
}

// Two writers each add 300 rows while a reader keeps copying the table and reading row 0, which
// sensors() already provides.
TEST(InfoTables, ConcurrentWritersAndReadersSeeWholeRows) {
  Owned<cvInfoTable> table = sensors();
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 2; ++writer) {
    threads.emplace_back([&table] {
      for (int i = 0; i < 300; ++i) {
        cvInfoTableRow* row = cvInfoTableRow_Create(cvPrimitive_CreateFromInteger(i));
        cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromVariable("row", STRING, 0));
        cvInfoTable_AddRow(table.get(), row);
      }
    });
  }
  threads.emplace_back([&table] {
    for (int i = 0; i < 20; ++i) {
      Owned<cvInfoTable> copy(cvInfoTable_Copy(table.get()));
      // Inside this lambda, a failed ASSERT ends only the reader thread, not the whole test.
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->length, written(copy.get()).size());
      cvPrimitive* value = nullptr;
      EXPECT_EQ(cvInfoTable_GetEntry(table.get(), "name", 0, &value), 0);
    }
  });
  for (std::thread& thread : threads) thread.join();
  // The 2 starting rows plus 2 × 300 added rows make 602. The length must still match the written
  // form after the concurrent adds.
  EXPECT_EQ(table->rows.count(), 602u);
  EXPECT_EQ(table->length, written(table.get()).size());
}

}  // namespace
}  // namespace qrl

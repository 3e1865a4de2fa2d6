// The binary stream form: exact bytes, round trips and damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>

#include "TypesTestSupport.h"

namespace qrl {
namespace {

using test::bytesOf;
using test::LogCapture;
using test::Owned;
using test::streamOf;
using test::written;

// Casts each int to char, so values above 127 give the intended raw byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// Returns the primitive's `bytes`, which the checks compare as text or blob contents.
std::string text(const cvPrimitive& primitive) {
  return primitive.bytes;
}

// Makes a primitive of the string family, STRING by default. The tests also pass XML, GUID and
// nullptr through it.
cvPrimitive* stringOf(const char* value, int32_t type = STRING) {
  return cvPrimitive_CreateFromVariable(value, type, 0);
}

// LONG is passed by the address of the parameter.
cvPrimitive* long64(int64_t value) {
  return cvPrimitive_CreateFromVariable(&value, LONG, 0);
}

// Nested calls build the VARIANT of a VARIANT that the round-trip test reads back.
cvPrimitive* variantOf(cvPrimitive* inner) {
  return cvPrimitive_CreateFromVariable(inner, VARIANT, 0);
}

// Builds a shape with one entry per name and type pair, in order and without descriptions. An
// empty list gives a shape with no entries.
cvInfoTable* tableOf(std::initializer_list<std::pair<const char*, int32_t>> fields) {
  cvDataShape* shape = cvDataShape_Create(nullptr);
  for (const auto& [name, type] : fields) cvDataShape_AddEntry(shape, cvDataShapeEntry_Create(name, nullptr, type));
  return cvInfoTable_Create(shape);
}

// Selects which CreateFromStream function reread uses.
enum class Kind { Primitive, Shape, Table };

// `write` builds an object and returns its written bytes, and `expected` holds the exact bytes it
// must give.
struct StreamCase {
  const char* name;
  Kind kind;
  std::function<std::string()> write;
  std::string expected;
};

// Owned releases the primitive once it has been written.
std::string writePrimitive(cvPrimitive* made) {
  return written(Owned<cvPrimitive>(made).get());
}

std::vector<StreamCase> streamCases() {
  const std::string a127(127, 'a');
  const std::string a128(128, 'a');
  // Holds 305 bytes in all: four leading bytes, 300 of 0xFF, and one trailing byte.
  std::string wideRow = bytes({0x00, 0x01, 0x01, 0x2C}) + std::string(300, '\xFF') + bytes({0x00});
  return {
      {"string of 127 bytes", Kind::Primitive, [=] { return writePrimitive(stringOf(a127.c_str())); },
       bytes({0x00, 0x7F}) + a127},
      {"string of 128 bytes", Kind::Primitive, [=] { return writePrimitive(stringOf(a128.c_str())); },
       bytes({0x00, 0x80, 0x00, 0x00, 0x80}) + a128},
      {"empty string", Kind::Primitive, [] { return writePrimitive(stringOf("")); }, bytes({0x00, 0x00})},
      {"missing string", Kind::Primitive, [] { return writePrimitive(stringOf(nullptr)); }, bytes({0x00, 0x00})},
      {"XML keeps its type byte", Kind::Primitive, [] { return writePrimitive(stringOf("<a/>", XML)); },
       bytes({0x07, 0x04}) + "<a/>"},
      {"BLOB of 10 bytes", Kind::Primitive, [] { return writePrimitive(cvPrimitive_CreateFromBlob("0123456789", 10)); },
       bytes({0x15, 0x00, 0x00, 0x00, 0x0A}) + "0123456789"},
      {"IMAGE", Kind::Primitive, [] { return writePrimitive(cvPrimitive_CreateFromImage("\x89P", 2)); },
       bytes({0x0A, 0x00, 0x00, 0x00, 0x02, 0x89, 'P'})},
      {"VARIANT holding INTEGER 5", Kind::Primitive,
       [] { return writePrimitive(variantOf(cvPrimitive_CreateFromInteger(5))); },
       bytes({0x12, 0x16, 0x00, 0x00, 0x00, 0x05})},
      {"NUMBER", Kind::Primitive, [] { return writePrimitive(cvPrimitive_CreateFromNumber(1.0)); },
       bytes({0x01, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"BOOLEAN", Kind::Primitive, [] { return writePrimitive(cvPrimitive_CreateFromBoolean(true)); },
       bytes({0x02, 0x01})},
      {"DATETIME", Kind::Primitive, [] { return writePrimitive(cvPrimitive_CreateFromDatetime(1500000000000)); },
       bytes({0x03, 0x00, 0x00, 0x01, 0x5D, 0x3E, 0xF7, 0x98, 0x00})},
      {"negative INTEGER", Kind::Primitive, [] { return writePrimitive(cvPrimitive_CreateFromInteger(-2)); },
       bytes({0x16, 0xFF, 0xFF, 0xFF, 0xFE})},
      {"LONG", Kind::Primitive, [] { return writePrimitive(long64(-1)); },
       bytes({0x17, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"LOCATION as longitude, latitude, elevation", Kind::Primitive,
       [] { return writePrimitive(cvPrimitive_CreateFromLocation(1.0, 2.0, 0.5)); },
       bytes({0x06, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0})},
      {"NOTHING", Kind::Primitive, [] { return writePrimitive(cvPrimitive_CreateFromVariable(nullptr, NOTHING, 0)); },
       bytes({0xFF})},
      {"empty data shape", Kind::Shape, [] { return written(Owned<cvDataShape>(cvDataShape_Create(nullptr)).get()); },
       bytes({0x00})},
      {"data shape entry with an aspect", Kind::Shape,
       [] {
         // Only the shape is wrapped in Owned. The entry and the aspect value are passed to it and
         // are not freed here.
         cvDataShapeEntry* entry = cvDataShapeEntry_Create("id", "key", INTEGER);
         cvDataShapeEntry_AddAspect(entry, "unit", stringOf("s"));
         return written(Owned<cvDataShape>(cvDataShape_Create(entry)).get());
       },
       bytes({0x01, 0x02, 'i', 'd', 0x03, 'k', 'e',  'y',  0x16, 0x00,
              0x01, 0x04, 'u', 'n', 'i',  't', 0x00, 0x01, 's',  0x00})},
      {"empty info table", Kind::Table, [] { return written(Owned<cvInfoTable>(tableOf({})).get()); },
       bytes({0x00, 0x00})},
      {"row of 300 fields", Kind::Table,
       [] {
         // The shape is empty but the row gets 300 fields, so reread must accept a row wider than
         // its shape.
         Owned<cvInfoTable> table(tableOf({}));
         cvInfoTableRow* row = cvInfoTableRow_Create(nullptr);
         for (int i = 0; i < 300; ++i)
           cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromVariable(nullptr, NOTHING, 0));
         cvInfoTable_AddRow(table.get(), row);
         return written(table.get());
       },
       wideRow},
      {"table with a shape and two rows", Kind::Table,
       [] {
         // One BOOLEAN field with two one-field rows, true then false.
         Owned<cvInfoTable> table(tableOf({{"on", BOOLEAN}}));
         cvInfoTable_AddRow(table.get(), cvInfoTableRow_Create(cvPrimitive_CreateFromBoolean(true)));
         cvInfoTable_AddRow(table.get(), cvInfoTableRow_Create(cvPrimitive_CreateFromBoolean(false)));
         return written(table.get());
       },
       bytes({0x01, 0x02, 'o',  'n',  0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
              0x00, 0x01, 0x02, 0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00})},
  };
}

// Reads `bytes` back as `kind` and returns what the object writes, and its
// recorded length.
std::pair<std::string, uint32_t> reread(Kind kind, const std::string& bytes) {
  Owned<cvStream> stream = streamOf(bytes);
  switch (kind) {
    case Kind::Primitive: {
      Owned<cvPrimitive> primitive(cvPrimitive_CreateFromStream(stream.get()));
      if (!primitive) return {"(null)", 0};
      // The test expects this sum to equal the written size, so a primitive's length counts every
      // byte after its type byte.
      return {written(primitive.get()), 1 + primitive->length};
    }
    case Kind::Shape: {
      Owned<cvDataShape> shape(cvDataShape_CreateFromStream(stream.get()));
      if (!shape) return {"(null)", 0};
      // No length is read from the shape, so the stream index after the read, which is the number
      // of bytes consumed, is used instead.
      return {written(shape.get()), static_cast<uint32_t>(cvStream_GetIndex(stream.get()))};
    }
    case Kind::Table: {
      Owned<cvInfoTable> table(cvInfoTable_CreateFromStream(stream.get()));
      if (!table) return {"(null)", 0};
      return {written(table.get()), table->length};
    }
  }
  // Reached only for a Kind value outside the enum.
  return {};
}

// Checks three things for each case: the exact bytes, a read back that writes them again, and a
// recorded length equal to their size.
TEST(StreamForm, WritesTheExpectedBytesAndReadsThemBack) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    const std::string out = c.write();
    EXPECT_EQ(out, c.expected);
    const auto [again, length] = reread(c.kind, out);
    EXPECT_EQ(again, out);
    EXPECT_EQ(length, out.size());
  }
}

// Reading must keep the written type code and also set its family. For example, XML comes back in
// family STRING, and IMAGE in family BLOB.
TEST(StreamForm, ReadBackKeepsTypeAndFamily) {
  const struct {
    std::string bytes;
    int32_t type, family;
    std::string value;
  } cases[] = {
      {bytes({0x07, 0x04}) + "<a/>", XML, STRING, "<a/>"},
      {bytes({0x00, 0x00}), STRING, STRING, ""},
      {bytes({0x64, 0x01, 'm'}), THINGNAME, STRING, "m"},
      {bytes({0x0A, 0x00, 0x00, 0x00, 0x01, 0x00}), IMAGE, BLOB, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    // The Owned stream made by streamOf lives until the end of the full expression, so it outlives
    // the read.
    Owned<cvPrimitive> primitive(cvPrimitive_CreateFromStream(streamOf(c.bytes).get()));
    ASSERT_TRUE(primitive);
    EXPECT_EQ(primitive->type, c.type);
    EXPECT_EQ(primitive->family, c.family);
    EXPECT_EQ(text(*primitive), c.value);
  }
}

// A table with a field of every family, long names, aspects, a nested table
// and a VARIANT, with two rows.
Owned<cvInfoTable> everyFamilyTable() {
  // Each of the 14 entries gets a 200-byte description and four aspects, one of them with a
  // 130-byte name. The last entry has a 300-byte name. All of these are past the 127 bytes at
  // which the string cases switch length forms.
  const std::string longName(300, 'n');
  cvDataShape* shape = cvDataShape_Create(nullptr);
  const struct {
    const char* name;
    int32_t type;
  } fields[] = {
      {"text", STRING},     {"xml", XML},       {"blob", BLOB},    {"image", IMAGE},          {"number", NUMBER},
      {"flag", BOOLEAN},    {"when", DATETIME}, {"long", LONG},    {"count", INTEGER},        {"where", LOCATION},
      {"table", INFOTABLE}, {"any", VARIANT},   {"none", NOTHING}, {longName.c_str(), STRING}};
  for (const auto& field : fields) {
    // The temporary std::string lives until the call returns, so its c_str pointer stays valid
    // during the call.
    cvDataShapeEntry* entry = cvDataShapeEntry_Create(field.name, std::string(200, 'd').c_str(), field.type);
    cvDataShapeEntry_AddAspect(entry, std::string(130, 'a').c_str(), stringOf("default"));
    cvDataShapeEntry_AddAspect(entry, "min", cvPrimitive_CreateFromInteger(-1));
    cvDataShapeEntry_AddAspect(entry, "scale", cvPrimitive_CreateFromNumber(0.5));
    cvDataShapeEntry_AddAspect(entry, "shown", cvPrimitive_CreateFromBoolean(true));
    cvDataShape_AddEntry(shape, entry);
  }
  Owned<cvInfoTable> table(cvInfoTable_Create(shape));
  // Values that depend on i differ between row 0 and row 1, so each check can tell which row it
  // read.
  for (int i = 0; i < 2; ++i) {
    Owned<cvInfoTable> inner(tableOf({{"x", INTEGER}}));
    cvInfoTable_AddRow(inner.get(), cvInfoTableRow_Create(cvPrimitive_CreateFromInteger(i)));
    cvInfoTableRow* row = cvInfoTableRow_Create(stringOf(i == 0 ? "first" : std::string(1000, 'x').c_str()));
    cvInfoTableRow_AddEntry(row, stringOf("<x/>", XML));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromBlob("\0\1\2", 3));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromImage("", 0));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromNumber(-1e300));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromBoolean(i == 0));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromDatetime(1500000000000 + i));
    cvInfoTableRow_AddEntry(row, long64(INT64_MIN + i));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromInteger(INT32_MAX - i));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromLocation(48.1, 11.5, 520));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromInfoTable(inner.get()));
    cvInfoTableRow_AddEntry(row, variantOf(variantOf(stringOf("deep", GUID))));
    cvInfoTableRow_AddEntry(row, cvPrimitive_CreateFromVariable(nullptr, NOTHING, 0));
    cvInfoTableRow_AddEntry(row, stringOf(""));
    // AddRow gives 0 when the row is accepted.
    EXPECT_EQ(cvInfoTable_AddRow(table.get(), row), 0);
  }
  return table;
}

// Finds a field by name and row. When the look-up fails, the check fails and a static,
// default-built primitive is returned, so callers still get a reference.
const cvPrimitive& entry(const cvInfoTable& table, const char* name, int row) {
  cvPrimitive* value = nullptr;
  EXPECT_EQ(cvInfoTable_GetEntry(&table, name, row, &value), 0) << name;
  static cvPrimitive nothing;
  return value != nullptr ? *value : nothing;
}

// The read must consume every byte, record the written length and write the same bytes again.
// After that, values from each family are checked one field at a time.
TEST(StreamForm, EveryFamilyRoundTripsWithItsValue) {
  Owned<cvInfoTable> original = everyFamilyTable();
  const std::string out = written(original.get());
  EXPECT_EQ(original->length, out.size());

  Owned<cvStream> stream = streamOf(out);
  Owned<cvInfoTable> table(cvInfoTable_CreateFromStream(stream.get()));
  ASSERT_TRUE(table);
  EXPECT_EQ(cvStream_Remaining(stream.get()), 0u);
  EXPECT_EQ(table->length, out.size());
  EXPECT_EQ(written(table.get()), out);
  ASSERT_EQ(table->rows.count(), 2u);

  // Entries and aspects come back in the order they were added, so index 0 is "text" and index 13
  // is the long name.
  const cvDataShapeEntry& first = *table->dataShape->entries.get(0);
  EXPECT_EQ(first.name, "text");
  EXPECT_EQ(first.description, std::string(200, 'd'));
  EXPECT_EQ(first.aspects.get(0)->name, std::string(130, 'a'));
  EXPECT_EQ(first.aspects.get(1)->value->value.integer, -1);
  EXPECT_EQ(table->dataShape->entries.get(13)->name, std::string(300, 'n'));

  EXPECT_EQ(text(entry(*table, "text", 1)), std::string(1000, 'x'));
  EXPECT_EQ(entry(*table, "xml", 0).type, XML);
  EXPECT_EQ(text(entry(*table, "blob", 0)), std::string("\0\1\2", 3));
  EXPECT_EQ(entry(*table, "image", 0).type, IMAGE);
  EXPECT_EQ(entry(*table, "number", 0).value.number, -1e300);
  EXPECT_TRUE(entry(*table, "flag", 0).value.boolean);
  EXPECT_FALSE(entry(*table, "flag", 1).value.boolean);
  EXPECT_EQ(entry(*table, "when", 1).value.datetime, 1500000000001);
  EXPECT_EQ(entry(*table, "long", 0).value.longValue, INT64_MIN);
  EXPECT_EQ(entry(*table, "count", 1).value.integer, INT32_MAX - 1);
  // The first two arguments given to CreateFromLocation come back as latitude and then longitude.
  const cvLocation where = entry(*table, "where", 0).value.location;
  EXPECT_EQ(where.latitude, 48.1);
  EXPECT_EQ(where.longitude, 11.5);
  EXPECT_EQ(where.elevation, 520);
  // Field "table" of row 1 holds the inner table built with i equal to 1.
  EXPECT_EQ(entry(*entry(*table, "table", 1).infoTable, "x", 0).value.integer, 1);
  const cvPrimitive& any = entry(*table, "any", 0);
  EXPECT_EQ(any.inner->inner->type, GUID);
  EXPECT_EQ(text(*any.inner->inner), "deep");
  EXPECT_EQ(entry(*table, "none", 0).type, NOTHING);
}

// Adding a row to the copy must leave the original's row count and bytes unchanged, and the copy's
// length must grow to match its new bytes.
TEST(StreamForm, CopyIsIndependentAndWritesTheSameBytes) {
  Owned<cvInfoTable> original = everyFamilyTable();
  Owned<cvInfoTable> copy(cvInfoTable_Copy(original.get()));
  ASSERT_TRUE(copy);
  const std::string before = written(original.get());
  EXPECT_EQ(written(copy.get()), before);

  cvInfoTableRow* row = cvInfoTableRow_Create(stringOf("later"));
  EXPECT_EQ(cvInfoTable_AddRow(copy.get(), row), 0);
  EXPECT_EQ(copy->rows.count(), 3u);
  EXPECT_EQ(original->rows.count(), 2u);
  EXPECT_EQ(written(original.get()), before);
  EXPECT_EQ(copy->length, written(copy.get()).size());
}

// Every way a stream can be damaged gives a null result without reading
// outside the buffer (the sanitizer build checks the latter).
TEST(StreamFormDamage, EveryTruncationOfATableIsRefused) {
  // Every prefix, from empty up to one byte short of the full form, must be refused.
  const std::string out = written(everyFamilyTable().get());
  for (std::size_t size = 0; size < out.size(); ++size) {
    Owned<cvInfoTable> table(cvInfoTable_CreateFromStream(streamOf(out.substr(0, size)).get()));
    EXPECT_FALSE(table) << "accepted " << size << " of " << out.size() << " bytes";
  }
}

// Each damaged value must give a null result and log exactly its line. `log` is created anew for
// each case before the read.
TEST(StreamFormDamage, RefusesBadValuesWithTheirLogLines) {
  const struct {
    const char* name;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"string longer than the stream", bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
       "[WARN ] cvStream_GetBytes: byte count of 2147483647 would exceed the length of 6"},
      {"short string prefix", bytes({0x00, 0x05, 'a', 'b'}),
       "[WARN ] cvStream_GetBytes: byte count of 5 would exceed the length of 4"},
      {"BLOB longer than the stream", bytes({0x15, 0xFF, 0xFF, 0xFF, 0xF0, 0x00}),
       "[WARN ] cvStream_GetBytes: byte count of 4294967280 would exceed the length of 6"},
      {"cut NUMBER", bytes({0x01, 0x3F, 0xF0}),
       "[WARN ] cvStream_GetBytes: byte count of 8 would exceed the length of 3"},
      {"code that is no base type", bytes({0x13}),
       "[ERROR] cvPrimitive_CreateFromStreamTyped: Invalid type specified: 19"},
      {"SCHEDULE", bytes({0x11}), "[ERROR] cvPrimitive_CreateFromStreamTyped: Invalid type specified: 17"},
      {"negative code", bytes({0x80}), "[ERROR] cvPrimitive_CreateFromStreamTyped: Invalid type specified: -128"},
      {"TIMESPAN", bytes({0x04, 0, 0, 0, 0, 0, 0, 0, 0}),
       "[WARN ] cvPrimitive_CreateFromStreamTyped: Timespan not handled yet"},
      {"VARIANT without inner value", bytes({0x12}),
       "[WARN ] cvStream_GetBytes: byte count of 1 would exceed the length of 1"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(Owned<cvPrimitive>(cvPrimitive_CreateFromStream(streamOf(c.bytes).get()))) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.all();
  }
}

// Covers the same damage as above, but for shapes, shape entries and rows read through the table
// reader.
TEST(StreamFormDamage, RefusesBadShapesAndRowsWithTheirLogLines) {
  const struct {
    const char* name;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"entry name cut", bytes({0x01, 0x05, 'a'}),
       "[ERROR] cvDataShapeEntry_CreateFromStream: Error getting name or primitive"},
      {"aspect value damaged", bytes({0x01, 0x01, 'a', 0x00, 0x00, 0x00, 0x01, 0x01, 'u', 0x13, 0x00}),
       "[ERROR] cvDataShapeEntry_CreateFromStream: Error getting name or primitive"},
      {"entry base type unknown", bytes({0x01, 0x01, 'a', 0x00, 0x30, 0x00, 0x00, 0x00, 0x00}),
       "[ERROR] cvDataShapeEntry_CreateFromStream: Invalid base type 48"},
      {"entry marker unknown", bytes({0x07, 0x00}), "[ERROR] cvDataShapeEntry_CreateFromStream: Invalid marker 7"},
      {"row field damaged", bytes({0x00, 0x01, 0x00, 0x02, 0x02, 0x01, 0x13, 0x00}),
       "[ERROR] cvInfoTableRow_Create: Error getting field entrys"},
      {"row count larger than the fields", bytes({0x00, 0x01, 0xFF, 0xFF, 0x02, 0x01}),
       "[ERROR] cvInfoTableRow_Create: Error getting field entrys"},
      {"row marker unknown", bytes({0x00, 0x02}), "[ERROR] cvInfoTableRow_CreateFromStream: Invalid marker 2"},
      {"rows without end marker", bytes({0x00, 0x01, 0x00, 0x00}),
       "[WARN ] cvStream_GetBytes: byte count of 1 would exceed the length of 4"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(Owned<cvInfoTable>(cvInfoTable_CreateFromStream(streamOf(c.bytes).get()))) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.all();
  }
}

// A lone zero byte ends a list of entries or rows. Both reads give null, and only the row reader
// logs, at TRACE.
TEST(StreamFormDamage, EndMarkersEndWithoutErrors) {
  LogCapture log;
  EXPECT_FALSE(Owned<cvDataShapeEntry>(cvDataShapeEntry_CreateFromStream(streamOf(bytes({0x00})).get())));
  EXPECT_FALSE(Owned<cvInfoTableRow>(cvInfoTableRow_CreateFromStream(streamOf(bytes({0x00})).get())));
  EXPECT_EQ(log.all(), "[TRACE] cvInfoTableRow_CreateFromStream: Marker is empty. No more rows in stream\n");
}

// Ten VARIANTs wrapped around an INTEGER are read, but 100000 are refused.
TEST(StreamFormDamage, DeepNestingIsRefused) {
  const std::string integer = bytes({0x16, 0x00, 0x00, 0x00, 0x05});
  EXPECT_TRUE(Owned<cvPrimitive>(cvPrimitive_CreateFromStream(streamOf(std::string(10, '\x12') + integer).get())));
  EXPECT_FALSE(Owned<cvPrimitive>(cvPrimitive_CreateFromStream(streamOf(std::string(100000, '\x12') + integer).get())));

  // A table whose only row holds a table whose only row holds a table ...
  std::string nested = bytes({0x00, 0x00});
  // Each pass wraps the previous table as the only field of a one-row table, building 1000 levels
  // that must be refused.
  for (int level = 0; level < 1000; ++level) nested = bytes({0x00, 0x01, 0x00, 0x01, 0x05}) + nested + bytes({0x00});
  EXPECT_FALSE(Owned<cvInfoTable>(cvInfoTable_CreateFromStream(streamOf(nested).get())));
}

// What a table read from any bytes writes must read back to the same bytes.
void expectStableIfRead(const std::string& input) {
  // Input that fails to read is skipped. Whatever does read must be stable after one write: the
  // written bytes read again, write identically and record their own size.
  Owned<cvInfoTable> table(cvInfoTable_CreateFromStream(streamOf(input).get()));
  if (!table) return;
  const std::string out = written(table.get());
  Owned<cvInfoTable> again(cvInfoTable_CreateFromStream(streamOf(out).get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(written(again.get()), out);
  EXPECT_EQ(again->length, out.size());
}

TEST(StreamFormDamage, RandomAndMutatedStreamsNeverCrash) {
  sdkSetLogLevel(5);  // thousands of expected WARN and ERROR lines
  // A fixed seed makes every run try the same inputs.
  std::mt19937 random(20240611);
  const std::string valid = written(everyFamilyTable().get());
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input.resize(random() % 64);
      // Uses up to 63 bytes. About one byte in four is drawn from 0, 1 and 2, and the rest from
      // the full byte range.
      for (char& byte : input) byte = static_cast<char>(random() % 4 == 0 ? random() % 3 : random());
    } else {
      input = valid;
      // Changes one to four bytes of the valid table at random positions. A change may leave a
      // byte as it was.
      for (int flips = 1 + random() % 4; flips > 0; --flips)
        input[random() % input.size()] = static_cast<char>(random());
    }
    expectStableIfRead(input);
  }
  // Sets the SDK log level back to 3 after the quiet run.
  sdkSetLogLevel(3);
}

}  // namespace
}  // namespace qrl

// Reading primitives, data shapes and info tables from the binary stream form.
//
// The bytes may come from anywhere, so every count and length is checked
// against what remains before anything is allocated for it, nesting is
// bounded, and any damage gives a null result instead of a partial object.
#include <algorithm>
#include <bit>
#include <new>

#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "types/InfoTable.h"
#include "types/Stream.h"
#include "types/StreamFormat.h"

namespace qrl {
namespace {

// Takes big-endian numbers and strings from a stream. Each read returns false
// (after the stream's WARN line) when the stream holds too few bytes.
class Reader {
 public:
  // Holds only a reference, so the stream must outlive the Reader. Every read goes through
  // cvStream_Consume, and readTable measures a table by how much index() changes across these
  // reads.
  explicit Reader(cvStream& stream) : stream_(stream) {}

  // Bytes not yet consumed. readEntry and readRow use it to cap what they reserve for counts taken
  // from the stream.
  std::size_t remaining() const { return cvStream_Remaining(&stream_); }
  std::size_t index() const { return cvStream_GetIndex(&stream_); }

  bool u8(uint8_t& value) { return number(value, 1); }
  bool u16(uint16_t& value) { return number(value, 2); }
  bool u32(uint32_t& value) { return number(value, 4); }
  bool u64(uint64_t& value) { return number(value, 8); }
  // The eight bytes are read as a big-endian integer and then reinterpreted bit for bit, so NaN
  // payloads and signed zeros come back exactly as they were written.
  bool f64(double& value) {
    uint64_t bits = 0;
    if (!u64(bits)) return false;
    value = std::bit_cast<double>(bits);
    return true;
  }
  // cvStream_Consume is asked for all count bytes before the string is filled. A length larger
  // than what remains therefore fails here without being allocated.
  bool bytes(std::string& value, std::size_t count) {
    const unsigned char* data = cvStream_Consume(&stream_, count);
    if (data == nullptr) return false;
    value.assign(reinterpret_cast<const char*>(data), count);
    return true;
  }
  // Example: a first byte of 0x05 means five bytes follow. The bytes 0x80 0x00 0x01 0x00 have the
  // top bit set, so the length spans all four and comes to 256. A long prefix that carries a value
  // below 128 is accepted too.
  bool string(std::string& value) {
    uint8_t first = 0;
    if (!u8(first)) return false;
    std::size_t length = first;
    if (first >= 0x80) {
      const unsigned char* rest = cvStream_Consume(&stream_, 3);
      if (rest == nullptr) return false;
      // Clears kLongStringFlag's bit from the first byte and joins the four bytes big-endian, so a
      // length can reach 2^31 - 1.
      length = (std::size_t{first} & 0x7F) << 24 | std::size_t{rest[0]} << 16 | std::size_t{rest[1]} << 8 | rest[2];
    }
    return bytes(value, length);
  }

 private:
  // Shifts each byte in from the right, so the first stream byte ends up most significant: 0x01
  // 0x02 reads as 258. The cast back to Number keeps the narrow types at their own width after
  // integer promotion.
  template <typename Number>
  bool number(Number& value, std::size_t size) {
    const unsigned char* data = cvStream_Consume(&stream_, size);
    if (data == nullptr) return false;
    Number result = 0;
    for (std::size_t i = 0; i < size; ++i) result = static_cast<Number>(result << 8 | data[i]);
    value = result;
    return true;
  }

  cvStream& stream_;
};

// Appends a value read from the stream; running out of memory ends the read.
template <typename T>
void append(cvList<T>& list, std::unique_ptr<T> value) {
  // The bad_alloc is caught by readFrom, which turns it into a null result. Partly built objects
  // are freed as their unique_ptrs unwind.
  if (list.add(std::move(value)) != kCvOk) throw std::bad_alloc();
}

// The outcome of reading one marked item (a data shape entry or a row).
enum class Item { Read, End, Damaged };

// Declared ahead because tables and primitives contain each other: a row's fields are primitives,
// and an INFOTABLE or VARIANT primitive holds a table or another primitive.
std::unique_ptr<cvInfoTable> readTable(Reader& in, int depth);
std::unique_ptr<cvPrimitive> readPrimitive(Reader& in, int depth);

// depth counts the INFOTABLE and VARIANT levels already entered, starting at 0 at every entry
// point. A value that would nest deeper is refused once depth reaches kMaxNesting, which bounds
// the recursion.
bool deeperAllowed(int depth, const char* origin) {
  if (depth < kMaxNesting) return true;
  sdkLog(kError, "%s: Values nested deeper than %d levels", origin, kMaxNesting);
  return false;
}

// Reads the payload of a value whose type is already known, taken either from a type byte or from
// the caller of cvPrimitive_CreateFromStreamTyped. length records the payload's size in the stream
// and leaves out this value's own type byte.
std::unique_ptr<cvPrimitive> readTypedPrimitive(Reader& in, int32_t type, int depth) {
  const int32_t family = storageFamily(type);
  if (family == TIMESPAN) {
    sdkLog(kWarn, "cvPrimitive_CreateFromStreamTyped: Timespan not handled yet");
    return nullptr;
  }
  if (family == kNoFamily) {
    sdkLog(kError, "cvPrimitive_CreateFromStreamTyped: Invalid type specified: %d", static_cast<int>(type));
    return nullptr;
  }
  auto primitive = std::make_unique<cvPrimitive>();
  primitive->type = type;
  primitive->family = family;
  cvPrimitive::Value& value = primitive->value;  // filled by family below
  bool ok = true;
  switch (family) {
    case NOTHING: break;
    case STRING:
      ok = in.string(primitive->bytes);
      // Example: a 5-byte string takes 1 + 5 = 6 bytes, and a 200-byte string takes 4 + 200 = 204.
      primitive->length = static_cast<uint32_t>(stringStreamSize(primitive->bytes.size()));
      break;
    case BLOB: {
      uint32_t count = 0;
      // bytes() checks the count against the stream before copying anything, so a damaged count
      // fails instead of allocating.
      ok = in.u32(count) && in.bytes(primitive->bytes, count);
      // The 4 covers the count field itself.
      primitive->length = 4 + count;
      break;
    }
    case NUMBER:
      ok = in.f64(value.number);
      primitive->length = 8;
      break;
    case BOOLEAN: {
      uint8_t flag = 0;
      ok = in.u8(flag);
      value.boolean = flag != 0;
      primitive->length = 1;
      break;
    }
    case DATETIME:
    // Both are eight-byte signed values. They differ only in which union member receives the
    // value.
    case LONG: {
      uint64_t number = 0;
      ok = in.u64(number);
      (family == DATETIME ? value.datetime : value.longValue) = static_cast<int64_t>(number);
      primitive->length = 8;
      break;
    }
    case INTEGER: {
      uint32_t number = 0;
      ok = in.u32(number);
      value.integer = static_cast<int32_t>(number);
      primitive->length = 4;
      break;
    }
    case LOCATION:
      ok = in.f64(value.location.longitude) && in.f64(value.location.latitude) && in.f64(value.location.elevation);
      primitive->length = 24;
      break;
    // The nested table is read one level deeper. Its length is the number of bytes readTable
    // consumed for it.
    case INFOTABLE:
      ok = deeperAllowed(depth, "cvPrimitive_CreateFromStreamTyped") &&
           (primitive->infoTable = readTable(in, depth + 1));
      if (ok) primitive->length = primitive->infoTable->length;
      break;
    // The added 1 covers the inner value's type byte, which the VARIANT payload carries in front
    // of the inner payload.
    case VARIANT:
      ok = deeperAllowed(depth, "cvPrimitive_CreateFromStreamTyped") &&
           (primitive->inner = readPrimitive(in, depth + 1));
      if (ok) primitive->length = primitive->inner->length + 1;
      break;
  }
  // On any failure the partly filled primitive is freed here, so callers get null and never a
  // partial value.
  if (!ok) return nullptr;
  return primitive;
}

// The type byte is read as a signed eight-bit value, so any byte of 0x80 or more reaches
// readTypedPrimitive as a negative type.
std::unique_ptr<cvPrimitive> readPrimitive(Reader& in, int depth) {
  uint8_t type = 0;
  if (!in.u8(type)) return nullptr;
  return readTypedPrimitive(in, static_cast<int8_t>(type), depth);
}

// Reads the marker of the next entry or row: true for an item, false with
// `item` set to End or Damaged otherwise.
bool readMarker(Reader& in, Item& item, const char* origin) {
  uint8_t marker = 0;
  if (!in.u8(marker)) {
    item = Item::Damaged;
    return false;
  }
  if (marker == kItemMarker) return true;
  if (marker == kEndMarker) {
    item = Item::End;
  } else {
    sdkLog(kError, "%s: Invalid marker %d", origin, marker);
    item = Item::Damaged;
  }
  return false;
}

// Fills result only when a whole entry was read. On End or Damaged it keeps its earlier value, so
// the public entry point returns null in both cases.
Item readEntry(Reader& in, int depth, std::unique_ptr<cvDataShapeEntry>& result) {
  static constexpr const char* kOrigin = "cvDataShapeEntry_CreateFromStream";
  Item item = Item::Read;
  if (!readMarker(in, item, kOrigin)) return item;
  auto entry = std::make_unique<cvDataShapeEntry>();
  uint8_t baseType = 0;
  uint16_t aspectCount = 0;
  // Layout: name, description, base type byte, 16-bit aspect count, then each aspect as a name
  // followed by a typed primitive.
  if (!in.string(entry->name) || !in.string(entry->description) || !in.u8(baseType) || !in.u16(aspectCount)) {
    sdkLog(kError, "%s: Error getting name or primitive", kOrigin);
    return Item::Damaged;
  }
  entry->baseType = static_cast<int8_t>(baseType);
  // A base type byte outside the known set is detected by baseTypeToString answering "UNKNOWN".
  if (std::string_view(baseTypeToString(entry->baseType)) == "UNKNOWN") {
    sdkLog(kError, "%s: Invalid base type %d", kOrigin, static_cast<int>(entry->baseType));
    return Item::Damaged;
  }
  // Each aspect takes at least two bytes: an empty name and a type byte.
  entry->aspects.reserve(std::min<std::size_t>(aspectCount, in.remaining() / 2));
  // Example of the cap above: a count of 65535 with 10 bytes left reserves only 5 slots. The loop
  // then fails on the short stream long before it has made 65535 reads.
  for (uint16_t i = 0; i < aspectCount; ++i) {
    auto aspect = std::make_unique<cvDataShapeAspect>();
    // Aspect values stay at the entry's depth. Only INFOTABLE and VARIANT values go a level
    // deeper.
    if (!in.string(aspect->name) || !(aspect->value = readPrimitive(in, depth))) {
      sdkLog(kError, "%s: Error getting name or primitive", kOrigin);
      return Item::Damaged;
    }
    append(entry->aspects, std::move(aspect));
  }
  result = std::move(entry);
  return Item::Read;
}

// Reads entry after entry until the 0x00 marker, so an empty shape is that one byte alone. A
// damaged entry throws away all the entries already read.
std::unique_ptr<cvDataShape> readShape(Reader& in, int depth) {
  auto shape = std::make_unique<cvDataShape>();
  for (;;) {
    std::unique_ptr<cvDataShapeEntry> entry;
    switch (readEntry(in, depth, entry)) {
      case Item::Read: append(shape->entries, std::move(entry)); break;
      case Item::End: return shape;
      case Item::Damaged: return nullptr;
    }
  }
}

// Layout: the 0x01 marker, a 16-bit field count, then that many typed primitives.
Item readRow(Reader& in, int depth, std::unique_ptr<cvInfoTableRow>& result) {
  Item item = Item::Read;
  if (!readMarker(in, item, "cvInfoTableRow_CreateFromStream")) {
    if (item == Item::End) sdkLog(kTrace, "cvInfoTableRow_CreateFromStream: Marker is empty. No more rows in stream");
    return item;
  }
  uint16_t fieldCount = 0;
  if (!in.u16(fieldCount)) return Item::Damaged;
  auto row = std::make_unique<cvInfoTableRow>();
  // Each field takes at least its type byte.
  row->fields.reserve(std::min<std::size_t>(fieldCount, in.remaining()));
  // Example of the cap above: a count of 65535 with 40 bytes left reserves 40 slots.
  for (uint16_t i = 0; i < fieldCount; ++i) {
    std::unique_ptr<cvPrimitive> field = readPrimitive(in, depth);
    if (!field) {
      sdkLog(kError, "cvInfoTableRow_Create: Error getting field entrys");
      return Item::Damaged;
    }
    append(row->fields, std::move(field));
  }
  result = std::move(row);
  return Item::Read;
}

// The table's length covers everything from the first shape byte through the rows' end marker,
// measured as the change in the stream index. It is set only once that end marker has been read.
std::unique_ptr<cvInfoTable> readTable(Reader& in, int depth) {
  const std::size_t start = in.index();
  auto table = std::make_unique<cvInfoTable>();
  table->dataShape = readShape(in, depth);
  if (!table->dataShape) return nullptr;
  for (;;) {
    std::unique_ptr<cvInfoTableRow> row;
    switch (readRow(in, depth, row)) {
      case Item::Read: append(table->rows, std::move(row)); break;
      // Example: an empty shape and no rows take two bytes, the two end markers, so length is 2.
      case Item::End: table->length = static_cast<uint32_t>(in.index() - start); return table;
      case Item::Damaged: return nullptr;
    }
  }
}

// Runs a reader on `stream` for a public entry point: refuses a null stream
// and turns lack of memory into a null result.
template <typename Read>
auto readFrom(cvStream* stream, const char* origin, Read read) noexcept -> decltype(read(std::declval<Reader&>())) {
  // The return type is the reader lambda's own unique_ptr type, so the null returns here convert
  // to it.
  if (stream == nullptr) {
    sdkLog(kError, "%s: NULL Pointer passed in", origin);
    return nullptr;
  }
  // The Reader and every partial object live inside the try. A bad_alloc from append or from an
  // allocation therefore unwinds and frees them before null is returned.
  try {
    Reader in(*stream);
    return read(in);
  } catch (const std::bad_alloc&) {
    sdkLog(kError, "%s: Error allocating storage", origin);
    return nullptr;
  }
}

}  // namespace

// Each entry point hands ownership of its result to the caller through release(). A null result
// means a null stream, short or damaged input, nesting that is too deep, or lack of memory.
cvPrimitive* cvPrimitive_CreateFromStream(cvStream* stream) noexcept {
  return readFrom(stream, "cvPrimitive_CreateFromStream", [](Reader& in) { return readPrimitive(in, 0); }).release();
}

// Reads a payload with no type byte in front of it. The caller supplies the type, and it is
// checked as in readTypedPrimitive.
cvPrimitive* cvPrimitive_CreateFromStreamTyped(cvStream* stream, int32_t type) noexcept {
  return readFrom(stream, "cvPrimitive_CreateFromStreamTyped",
                  [type](Reader& in) { return readTypedPrimitive(in, type, 0); })
      .release();
}

// An end marker where the entry should begin also gives null, because readEntry leaves entry empty
// for End as well as for Damaged.
cvDataShapeEntry* cvDataShapeEntry_CreateFromStream(cvStream* stream) noexcept {
  return readFrom(stream, "cvDataShapeEntry_CreateFromStream",
                  [](Reader& in) {
                    std::unique_ptr<cvDataShapeEntry> entry;
                    readEntry(in, 0, entry);
                    return entry;
                  })
      .release();
}

cvDataShape* cvDataShape_CreateFromStream(cvStream* stream) noexcept {
  return readFrom(stream, "cvDataShape_CreateFromStream", [](Reader& in) { return readShape(in, 0); }).release();
}

// As with entries, a rows' end marker in place of a row gives null.
cvInfoTableRow* cvInfoTableRow_CreateFromStream(cvStream* stream) noexcept {
  return readFrom(stream, "cvInfoTableRow_CreateFromStream",
                  [](Reader& in) {
                    std::unique_ptr<cvInfoTableRow> row;
                    readRow(in, 0, row);
                    return row;
                  })
      .release();
}

cvInfoTable* cvInfoTable_CreateFromStream(cvStream* stream) noexcept {
  return readFrom(stream, "cvInfoTable_CreateFromStream", [](Reader& in) { return readTable(in, 0); }).release();
}

}  // namespace qrl

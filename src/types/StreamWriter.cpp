// Writing primitives, data shapes and info tables in the binary stream form.
#include <bit>
#include <mutex>

#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "types/InfoTable.h"
#include "types/Stream.h"
#include "types/StreamFormat.h"

namespace qrl {
namespace {

// Appends big-endian numbers and strings to a stream, keeping the first
// failure so that a sequence of writes is checked once at its end.
class Writer {
 public:
  // Holds only a reference to the stream. result_ starts at kCvOk and keeps the first other code
  // it receives, because bytes() and keep() only write to it while it is still kCvOk.
  explicit Writer(cvStream& stream) : stream_(stream) {}

  // A failed reserve is kept like a failed write, so every later write is skipped.
  void reserve(std::size_t count) { keep(cvStream_Reserve(&stream_, count)); }
  void bytes(const void* data, std::size_t count) {
    if (result_ == kCvOk) result_ = cvStream_AddBytes(&stream_, data, count);
  }
  void u8(uint8_t value) { bytes(&value, 1); }
  // Example: 0x1234 goes out as 0x12 followed by 0x34.
  void u16(uint16_t value) {
    const unsigned char out[] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    bytes(out, sizeof out);
  }
  void u32(uint32_t value) {
    const unsigned char out[] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                 static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    bytes(out, sizeof out);
  }
  // The high half goes first, so all eight bytes come out big-endian.
  void u64(uint64_t value) {
    u32(static_cast<uint32_t>(value >> 32));
    u32(static_cast<uint32_t>(value));
  }
  void f64(double value) { u64(std::bit_cast<uint64_t>(value)); }
  // Example: a 5-byte string gets the prefix 0x05, and a 200-byte string gets 0x800000C8, which is
  // kLongStringFlag joined with the length.
  void string(const std::string& text) {
    if (text.size() < kShortStringLimit) {
      u8(static_cast<uint8_t>(text.size()));
    } else {
      u32(static_cast<uint32_t>(text.size()) | kLongStringFlag);
    }
    bytes(text.data(), text.size());
  }
  // Records `result` unless an earlier failure is already recorded.
  void keep(int result) {
    if (result_ == kCvOk) result_ = result;
  }
  int result() const { return result_; }

 private:
  cvStream& stream_;
  int result_ = kCvOk;
};

void writeTable(const cvInfoTable& table, Writer& out);

// The family derived from the type must match the family stored on the primitive. On a mismatch
// nothing is written and kCvTypeNotWritable is recorded.
void writePrimitive(const cvPrimitive& primitive, Writer& out) {
  if (primitive.family == kNoFamily || storageFamily(primitive.type) != primitive.family) {
    sdkLog(kError, "cvPrimitive_ToStream: Invalid type specified: %d", static_cast<int>(primitive.type));
    out.keep(kCvTypeNotWritable);
    return;
  }
  // The type byte goes first. The reader reads it back as a signed byte and then reads the payload
  // in the same order as the cases below.
  out.u8(static_cast<uint8_t>(primitive.type));
  switch (primitive.family) {
    case STRING: out.string(primitive.bytes); break;
    case BLOB:
      out.u32(static_cast<uint32_t>(primitive.bytes.size()));
      out.bytes(primitive.bytes.data(), primitive.bytes.size());
      break;
    case NUMBER: out.f64(primitive.value.number); break;
    case BOOLEAN: out.u8(primitive.value.boolean ? 1 : 0); break;
    case DATETIME: out.u64(static_cast<uint64_t>(primitive.value.datetime)); break;
    case LONG: out.u64(static_cast<uint64_t>(primitive.value.longValue)); break;
    case INTEGER: out.u32(static_cast<uint32_t>(primitive.value.integer)); break;
    case LOCATION:
      out.f64(primitive.value.location.longitude);
      out.f64(primitive.value.location.latitude);
      out.f64(primitive.value.location.elevation);
      break;
    case INFOTABLE:
      // A missing nested table or inner value records kCvMissingInput, after the type byte has
      // already been written.
      if (primitive.infoTable) {
        writeTable(*primitive.infoTable, out);
      } else {
        out.keep(kCvMissingInput);
      }
      break;
    case VARIANT:
      if (primitive.inner) {
        writePrimitive(*primitive.inner, out);
      } else {
        out.keep(kCvMissingInput);
      }
      break;
    case TIMESPAN:
      sdkLog(kWarn, "cvPrimitive_ToStream: Not handled yet");
      out.keep(kCvTypeNotWritable);
      break;
    default: break;  // NOTHING: the type byte is all
  }
}

// Writes each entry in the layout readEntry expects, then the end marker. The stream keeps any
// bytes written before a failure, so only result() tells whether the shape is whole.
void writeShape(const cvDataShape& shape, Writer& out) {
  shape.entries.forEach([&out](const cvDataShapeEntry& entry) {
    out.u8(kItemMarker);
    out.string(entry.name);
    out.string(entry.description);
    out.u8(static_cast<uint8_t>(entry.baseType));
    out.u16(static_cast<uint16_t>(entry.aspects.count()));
    entry.aspects.forEach([&out](const cvDataShapeAspect& aspect) {
      out.string(aspect.name);
      writePrimitive(*aspect.value, out);
      return out.result();
    });
    return out.result();
  });
  out.u8(kEndMarker);
}

void writeTable(const cvInfoTable& table, Writer& out) {
  // The table's lock is held for the whole write, including nested tables, which take their own
  // locks in turn as writeTable recurses into them.
  std::lock_guard lock(table.lock);
  // table.length serves as the size hint. The module tests expect it to equal the bytes this write
  // produces.
  out.reserve(table.length);
  if (table.dataShape) {
    writeShape(*table.dataShape, out);
  } else {
    out.u8(kEndMarker);
  }
  table.rows.forEach([&out](const cvInfoTableRow& row) {
    out.u8(kItemMarker);
    out.u16(static_cast<uint16_t>(row.fields.count()));
    row.fields.forEach([&out](const cvPrimitive& field) {
      writePrimitive(field, out);
      return out.result();
    });
    return out.result();
  });
  out.u8(kEndMarker);
}

}  // namespace

int cvPrimitive_ToStream(const cvPrimitive* primitive, cvStream* stream) noexcept {
  if (primitive == nullptr || stream == nullptr) {
    sdkLog(kError, "cvPrimitive_ToStream: NULL Pointer passed in");
    return kCvMissingInput;
  }
  Writer out(*stream);
  // One byte for the type plus length, the payload size that readTypedPrimitive records.
  out.reserve(1 + primitive->length);
  writePrimitive(*primitive, out);
  return out.result();
}

int cvDataShape_ToStream(const cvDataShape* shape, cvStream* stream) noexcept {
  if (shape == nullptr || stream == nullptr) {
    sdkLog(kError, "cvDataShape_ToStream: NULL Pointer passed in");
    return kCvMissingInput;
  }
  Writer out(*stream);
  out.reserve(dataShapeStreamSize(*shape));
  writeShape(*shape, out);
  return out.result();
}

int cvInfoTable_ToStream(const cvInfoTable* table, cvStream* stream) noexcept {
  if (table == nullptr || stream == nullptr) {
    sdkLog(kError, "cvInfoTable_ToStream: NULL Pointer passed in");
    return kCvMissingInput;
  }
  Writer out(*stream);
  // writeTable reserves by table.length itself, so no reserve is made here.
  writeTable(*table, out);
  return out.result();
}

}  // namespace qrl

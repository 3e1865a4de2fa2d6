// Reads arbitrary bytes as an info table. Whatever is accepted must write out
// and read back to the same bytes, with `length` equal to their count.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "logging/SdkLogger.h"
#include "types/InfoTable.h"
#include "types/Stream.h"

namespace {

using qrl::cvInfoTable;
using qrl::cvStream;

struct Deleter {
  void operator()(cvStream* stream) const { qrl::cvStream_Delete(stream); }
  void operator()(cvInfoTable* table) const { qrl::cvInfoTable_Delete(table); }
};
using Stream = std::unique_ptr<cvStream, Deleter>;
using Table = std::unique_ptr<cvInfoTable, Deleter>;

Stream streamOf(const void* bytes, std::size_t size) {
  Stream stream(qrl::cvStream_Create());
  if (!stream || qrl::cvStream_AddBytes(stream.get(), bytes, size) != 0) std::abort();
  qrl::cvStream_Rewind(stream.get());
  return stream;
}

std::string written(const cvInfoTable& table) {
  Stream stream(qrl::cvStream_Create());
  if (!stream || qrl::cvInfoTable_ToStream(&table, stream.get()) != 0) std::abort();
  return std::string(reinterpret_cast<const char*>(stream->buffer.get()), stream->used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = qrl::sdkSetLogLevel(7) == 0;  // damaged input logs a lot
  (void)quiet;
  Table table(qrl::cvInfoTable_CreateFromStream(streamOf(data, size).get()));
  if (!table) return 0;

  const std::string out = written(*table);
  Table again(qrl::cvInfoTable_CreateFromStream(streamOf(out.data(), out.size()).get()));
  if (!again || written(*again) != out || again->length != out.size()) std::abort();
  Table copy(qrl::cvInfoTable_Copy(table.get()));
  if (!copy || written(*copy) != out) std::abort();
  return 0;
}

// Helpers for the data type tests: owning pointers, streams made from bytes,
// and a capture of the SDK log lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/SdkLogger.h"
#include "types/InfoTable.h"
#include "types/Stream.h"

namespace qrl::test {

// Overloads pick the matching delete function by pointer type, so Owned works for all six SDK
// types.
struct TypesDeleter {
  void operator()(cvStream* stream) const { cvStream_Delete(stream); }
  void operator()(cvPrimitive* primitive) const { cvPrimitive_Delete(primitive); }
  void operator()(cvDataShapeEntry* entry) const { cvDataShapeEntry_Delete(entry); }
  void operator()(cvDataShape* shape) const { cvDataShape_Delete(shape); }
  void operator()(cvInfoTableRow* row) const { cvInfoTableRow_Delete(row); }
  void operator()(cvInfoTable* table) const { cvInfoTable_Delete(table); }
};
template <typename T>
using Owned = std::unique_ptr<T, TypesDeleter>;

inline std::string bytesOf(const cvStream& stream) {
  // Only the used bytes are copied, not the unused capacity beyond them.
  return std::string(reinterpret_cast<const char*>(stream.buffer.get()), stream.used);
}

// A rewound stream holding `bytes`, ready to be read.
inline Owned<cvStream> streamOf(const std::string& bytes) {
  // The stream is rewound after writing, so reads start at byte 0.
  Owned<cvStream> stream(cvStream_Create());
  cvStream_AddBytes(stream.get(), bytes.data(), bytes.size());
  cvStream_Rewind(stream.get());
  return stream;
}

template <typename T>
std::string written(const T* value, int (*write)(const T*, cvStream*)) {
  Owned<cvStream> stream(cvStream_Create());
  EXPECT_EQ(write(value, stream.get()), 0);
  return bytesOf(*stream);
}

// These overloads fix the writer for each type, so callers pass only the value.
inline std::string written(const cvPrimitive* value) {
  return written(value, &cvPrimitive_ToStream);
}
inline std::string written(const cvDataShape* value) {
  return written(value, &cvDataShape_ToStream);
}
inline std::string written(const cvInfoTable* value) {
  return written(value, &cvInfoTable_ToStream);
}

// Collects the SDK log lines ("[WARN ] message") at every level while alive.
class LogCapture {
 public:
  // The constructor clears the lines that earlier captures left behind, saves the current level,
  // then sets level 0 and routes output to collect.
  LogCapture() {
    lines().clear();
    previousLevel_ = sdkLogLevel();
    sdkSetLogLevel(0);
    sdkSetLogFunction(&collect);
  }
  ~LogCapture() {
    // This unhooks collect by installing a null function, then restores the saved level.
    sdkSetLogFunction(nullptr);
    sdkSetLogLevel(previousLevel_);
  }
  // Copying is disabled because each copy's destructor would restore the level and unhook the log
  // function again.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& line) const {
    for (const std::string& logged : lines()) {
      if (logged == line) return true;
    }
    return false;
  }
  std::string all() const {
    std::string text;
    for (const std::string& logged : lines()) text += logged + "\n";
    return text;
  }
  void clear() { lines().clear(); }

 private:
  // A single static list is shared by every capture, so a new capture clears lines for any capture
  // that is still alive.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  static void collect(int level, const char*, const char* message) {
    std::string name = sdkLevelName(level);
    // The level name is padded or cut to five characters, so "WARN" becomes "WARN " and lines up
    // with "ERROR".
    name.resize(5, ' ');
    lines().push_back("[" + name + "] " + message);
  }
  int previousLevel_;
};

}  // namespace qrl::test

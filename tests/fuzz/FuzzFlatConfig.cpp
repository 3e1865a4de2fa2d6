// The flat configuration file: reading, and the rewrites of setItem and
// removeItem. Input: the first line is a key, the second a value, the rest the
// text of the file (in the key and the value, a backslash and "n" stand for a
// line break).
//
// Every item read is trimmed and holds no comment. After a persisted setItem or
// removeItem the file, read again, holds exactly the items in memory (a value
// with a "--" comment or blanks around it reads back as the format reads it);
// an operation that fails leaves the file as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "TestSupport.h"
#include "config/Configurator.h"
#include "platform/Text.h"

namespace {

using namespace qrl;

const std::string& configFile() {
  static const std::string path = fuzz::scratchDirectory() + "/flat.cfg";
  return path;
}

KeyedTextList itemsInFile() {
  Configurator reader(configFile());
  if (reader.initialize() != 0) std::abort();
  return *reader.getItems();
}

// True when `value`, written after "=", reads back as itself.
bool readsBackAsItself(std::string_view value) {
  return trimControl(value) == value && value.find("--") == std::string_view::npos;
}

// The file agrees with `config` after an operation on `key` that answered `result`.
void checkFile(Configurator& config, std::string_view key, int result, const std::string& before) {
  if (result != 0) {
    if (test::readFile(configFile()) != before) std::abort();
    return;
  }
  KeyedTextList inMemory = *config.getItems();
  KeyedTextList inFile = itemsInFile();
  const auto stored = inMemory.find(std::string(key));
  if (stored != inMemory.end() && !readsBackAsItself(stored->second)) {
    const auto read = inFile.find(stored->first);
    if (read == inFile.end() || read->second != trimControl(stored->second.substr(0, stored->second.find("--"))))
      std::abort();
    inFile.erase(read);
    inMemory.erase(stored);
  }
  if (inFile != inMemory) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string_view keyLine;
  std::string_view valueLine;
  if (!fuzz::takeLine(content, keyLine) || !fuzz::takeLine(content, valueLine)) return 0;
  const std::string key = fuzz::withLineBreaks(keyLine);
  const std::string value = fuzz::withLineBreaks(valueLine);
  test::writeFile(configFile(), std::string(content));

  Configurator config(configFile());
  if (config.initialize() != 0) std::abort();
  const KeyedTextList items = *config.getItems();
  for (const auto& [name, text] : items) {
    if (trimControl(name) != name || !readsBackAsItself(text) || name.find('=') != std::string::npos) std::abort();
  }

  std::string before = test::readFile(configFile());
  checkFile(config, key, config.setItem(key, value, true), before);
  before = test::readFile(configFile());
  checkFile(config, key, config.removeItem(key), before);
  return 0;
}

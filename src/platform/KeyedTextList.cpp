/*
 * Orders header names case-insensitively and builds HeaderMap on that order; the comparator is
 * transparent, so string_view keys are found without building a std::string.
 */
#include "platform/KeyedTextList.h"

#include <algorithm>

namespace qrl {
namespace {

unsigned char foldCase(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Only A-Z fold; bytes from 128 up compare by their unsigned value.
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

const std::string kEmpty;

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return foldCase(x) < foldCase(y); });
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (value.empty()) {
    remove(name);
    return;
  }
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    // Only the value is replaced, so a name first stored as "Content-Type" keeps that spelling
    // after set("content-type", ...).
    found->second.assign(value);
  } else {
    entries_.emplace(std::string(name), std::string(value));
  }
}

const std::string& HeaderMap::get(std::string_view name) const {
  auto found = entries_.find(name);
  return found != entries_.end() ? found->second : kEmpty;
}

void HeaderMap::remove(std::string_view name) {
  auto found = entries_.find(name);
  if (found != entries_.end()) entries_.erase(found);
}

}  // namespace qrl

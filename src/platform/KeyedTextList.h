// Keyed text lists: the name/value collections passed between subsystems.
//
// KeyedTextList: unique text keys with text values, ordered by key (byte
// order). Used for properties, query and form variables and script lists.
//
// HeaderMap: the map of HTTP header, query, form, cookie and user names.
// Names compare case-insensitively (ASCII) and keep the spelling they were
// first stored with; storing an empty value removes the name; reading a
// missing name gives the empty text.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qrl {

using KeyedTextList = std::map<std::string, std::string>;

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class HeaderMap {
 public:
  using Map = std::map<std::string, std::string, CaseInsensitiveLess>;

  // Stores `value` under `name`; an empty value removes the name.
  void set(std::string_view name, std::string_view value);
  // The value stored under `name`, or the empty text.
  const std::string& get(std::string_view name) const;
  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  void remove(std::string_view name);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

 private:
  Map entries_;
};

}  // namespace qrl

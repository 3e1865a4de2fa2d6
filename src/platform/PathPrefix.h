// Look-up by the deepest prefix of a path made of whole segments.
//
// The path with the segments a, b and c has the prefixes "/", "/a/", "/a/b/"
// and "/a/b/c/", each ending in "/". The HTTP server finds a request's
// handler this way, and the script registry a script's callback.
#pragma once

#include <string>
#include <vector>

namespace qrl {

struct IgnorePrefix {
  template <typename Entry>
  void operator()(const std::string&, const Entry&) const {}
};

// Looks the prefixes of the path made of `segments` up in `entries` (a map
// keyed by such prefixes), "/" first, and returns the entry of the deepest
// one registered, or entries.end(). `path` receives the whole path.
// onSegment(prefix, entry) sees each prefix after "/" as it is looked up,
// with its entry or entries.end().
template <typename Map, typename OnSegment = IgnorePrefix>
typename Map::const_iterator findDeepestPrefix(const Map& entries, const std::vector<std::string>& segments,
                                               std::string& path, const OnSegment& onSegment = OnSegment()) {
  path = "/";
  typename Map::const_iterator deepest = entries.find(path);
  for (const std::string& segment : segments) {
    path += segment;
    path += '/';
    const typename Map::const_iterator entry = entries.find(path);
    onSegment(path, entry);
    if (entry != entries.end()) deepest = entry;
  }
  return deepest;
}

}  // namespace qrl

// HandlerRegistry: the URL handlers of a server by path.
//
// Handlers are registered before the server runs and only looked up
// afterwards, so lookups take no lock. The registry does not own the
// handlers: their registrant keeps them alive until the server has stopped.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qrl {

class HttpHandler;

class HandlerRegistry {
 public:
  // Registers `handler` under `path` ("/", "/scripts"); a later registration
  // of the same path replaces the earlier one.
  void add(std::string path, HttpHandler* handler);
  // The handler of the longest registered prefix made of whole segments:
  // "/", then "/a", "/a/b", ... for the segments a, b, ...; null when none
  // is registered.
  HttpHandler* dispatch(const std::vector<std::string>& segments) const;

 private:
  // Keyed by path with a trailing "/" (platform/PathPrefix.h).
  std::map<std::string, HttpHandler*, std::less<>> handlers_;
};

}  // namespace qrl

/*
 * Stores handlers under slash-terminated paths and answers a request with the handler of its
 * deepest registered whole-segment prefix.
 */
#include "httpserver/HandlerRegistry.h"

#include "platform/PathPrefix.h"

namespace qrl {

void HandlerRegistry::add(std::string path, HttpHandler* handler) {
  // Both "" and "/scripts" gain a trailing slash, the key form that lookups expect.
  if (path.empty() || path.back() != '/') path += '/';
  handlers_.insert_or_assign(std::move(path), handler);
}

HttpHandler* HandlerRegistry::dispatch(const std::vector<std::string>& segments) const {
  std::string path;
  const auto found = findDeepestPrefix(handlers_, segments, path);
  return found == handlers_.end() ? nullptr : found->second;
}

}  // namespace qrl

#include "httpserver/HandlerRegistry.h"

namespace qrl {

void HandlerRegistry::add(std::string path, HttpHandler* handler) {
  handlers_.insert_or_assign(std::move(path), handler);
}

HttpHandler* HandlerRegistry::find(std::string_view path) const {
  const auto found = handlers_.find(path);
  return found == handlers_.end() ? nullptr : found->second;
}

HttpHandler* HandlerRegistry::dispatch(const std::vector<std::string>& segments) const {
  std::string candidate = "/";
  HttpHandler* handler = find(candidate);
  for (const std::string& segment : segments) {
    candidate += segment;
    if (HttpHandler* longer = find(candidate)) handler = longer;
    candidate += '/';
  }
  return handler;
}

}  // namespace qrl

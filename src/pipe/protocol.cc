/*
 * Stores header values by exact name and creates blank messages.
 */
#include "pipe/protocol.h"

namespace tarvex::pipe {

std::string Headers::GetKeyValue(std::string_view key) const {
  auto it = values_.find(key);
  // A name may be stored with an empty list, through SetKeyValues, and front() on that would be
  // undefined.
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {};
  return it->second;
}

void Headers::SetKeyValue(HeaderKey key, std::string value) {
  values_[std::move(key)] = {std::move(value)};
}

void Headers::SetKeyValues(HeaderKey key, std::vector<std::string> values) {
  values_[std::move(key)] = std::move(values);
}

void Headers::AddKeyValue(HeaderKey key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

Request NewRequest() { return Request{}; }

Response NewResponse() {
  Response r;
  // A plain Response starts at status 0, so success has to be set explicitly.
  r.Status = 200;
  return r;
}

}  // namespace tarvex::pipe

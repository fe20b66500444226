#include "host/url.h"

namespace embrix {

Result<Url> parseUrl(std::string_view) {
  return makeError("not yet");
}
std::string redactUserInfo(std::string_view t) {
  return std::string(t);
}
Result<std::string> percentDecode(std::string_view t, bool) {
  return std::string(t);
}
std::string escapeUserInfo(std::string_view t) {
  return std::string(t);
}
std::string escapeHost(std::string_view t) {
  return std::string(t);
}
std::string escapePath(std::string_view t) {
  return std::string(t);
}
std::string escapeQueryValue(std::string_view t) {
  return std::string(t);
}
std::string escapedUserInfo(const Url&) {
  return {};
}
std::string escapedPath(const Url&) {
  return {};
}
std::string prefixValue(std::string_view) {
  return {};
}
HostPort splitHostPort(std::string_view) {
  return {};
}

}  // namespace embrix

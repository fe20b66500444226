#include "host/base64.h"

namespace embrix {

Result<std::string> decodeBase64(std::string_view, Base64Alphabet, Base64Padding) {
  return makeError("not yet");
}

std::string encodeBase64(std::string_view, Base64Alphabet, Base64Padding) {
  return {};
}

}  // namespace embrix

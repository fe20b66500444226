#include "host/version.h"

// Given to this file alone, so a new version rebuilds one object.
#ifndef EMBRIX_VERSION
#error "EMBRIX_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace embrix {

std::string_view programVersion() {
  return EMBRIX_VERSION;
}

}  // namespace embrix

// The program's version, set in one place: the project version in
// CMakeLists.txt.
#pragma once

#include <string_view>

namespace embrix {

std::string_view programVersion();

}  // namespace embrix

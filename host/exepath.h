// Where the running executable lives, as an absolute path. The supervisor
// starts its daemons from this path, so it must not depend on the working
// directory, which the start-up step changes.
#pragma once

#include <string>

#include "host/error.h"

namespace embrix {

// The path the system started this executable by, made absolute against the
// working directory the process had at start. Symbolic links are kept as
// they are. Fails with "cannot find executable path" when the platform
// cannot tell.
Result<std::string> ownExecutablePath();

// The working directory at process start, captured before main runs.
Result<std::string> startDirectory();

}  // namespace embrix

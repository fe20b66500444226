// Whole-file reads and writes. Files are written in place (create or truncate,
// then write), never through a temporary file: processes that share them take
// no locks and readers cope with a file that is empty or partly written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "host/error.h"

namespace embrix {

enum class Links { follow, refuse };

// The whole content of a regular file of at most `maxBytes` bytes. Anything
// else (a FIFO, a device, a directory, a larger file, and with Links::refuse a
// symbolic link) is an error, found without blocking and without reading past
// the limit. A missing file gives an error whose code is ErrorCode::noRecord
// ("open <path>: no such file or directory").
Result<std::string> readFileWhole(const std::string& path, std::size_t maxBytes,
                                  Links links = Links::follow);

// Creates the file with `mode` (the umask applies) or truncates it, then
// writes all of `bytes`. An existing file keeps its mode.
Status writeFileWhole(const std::string& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace embrix

// The cancellation context of blocking work: the moment it must give up by.
#pragma once

#include <chrono>

namespace embrix {

using Deadline = std::chrono::steady_clock::time_point;

// No limit, for callers that bound their work some other way.
inline constexpr Deadline kNoDeadline = Deadline::max();

}  // namespace embrix

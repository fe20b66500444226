// The cancellation context of blocking work: the moment it must give up by.
#pragma once

#include <chrono>

namespace embrix {

using Deadline = std::chrono::steady_clock::time_point;

// No limit, for callers that bound their work some other way.
inline constexpr Deadline kNoDeadline = Deadline::max();

// How long reading an access key may take, a dynamic key's fetch included,
// both when a tunnel is started and when its daemon reads the key again.
inline constexpr auto kResolveBudget = std::chrono::seconds(20);

}  // namespace embrix

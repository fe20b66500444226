// Keeping a key's password out of a process's memory, and off the disk,
// once it has served its purpose.
#pragma once

#include <string>

namespace embrix {

// While one lives, memory the program frees through operator delete is
// overwritten first (the executable's allocator, heap_wiping.cpp, asks),
// so the copies that the readers of a key make in passing do not outlive
// them in freed heap blocks. Meant for short stretches of one thread.
class FreedMemoryWiping {
 public:
  FreedMemoryWiping() noexcept;
  ~FreedMemoryWiping();
  FreedMemoryWiping(const FreedMemoryWiping&) = delete;
  FreedMemoryWiping& operator=(const FreedMemoryWiping&) = delete;
};
bool freedMemoryWiped() noexcept;

// Overwrites the stack below the caller's frame, where the frames of calls
// that have just returned, and the copies of a password they held, still lie.
void wipeStackBelow() noexcept;

// Overwrites the whole buffer of `text` and leaves it empty.
void wipeText(std::string& text) noexcept;

// No core file for this process: a crash would otherwise write its memory,
// keys and all, to disk. Signals and /proc still reach the process, so the
// supervisor finds and stops it as before.
void disableCoreDumps() noexcept;

}  // namespace embrix

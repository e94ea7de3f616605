#pragma once

// Memory of large messages. A file of megabytes passes through several buffers of its size; if
// the allocator hands each back to the system at once, the next such message pays for fresh
// pages all over again, and if it never does, a long-running process keeps its peak for good.
// So the allocator keeps freed memory while large messages keep coming, and gives it back once
// they have stopped for a moment.

#include <cstddef>

namespace pellora::util {

// Messages from this size on count as large.
inline constexpr std::size_t LARGE_MESSAGE = 1 << 20;

// Tells the allocator to keep freed memory until it is asked to give it back. Called once at
// start, before other threads exist.
void keep_freed_memory();

// Notes that a large message was just handled: about a second after the last such note, freed
// memory goes back to the system. Cheap; any thread.
void note_large_message();

}  // namespace pellora::util

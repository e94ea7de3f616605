#include "util/memory.h"

namespace pellora::util {

// The Windows heap manages its own free memory.
void keep_freed_memory() {}
void note_large_message() {}

}  // namespace pellora::util

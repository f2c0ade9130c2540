#pragma once

// Memory of large buffers the program fills at once (a re-serialised document).

#include <cstddef>

namespace tarvex::platform {

// Backs the pages of [data, data + size), which the caller owns, with memory now and in one step,
// ahead of a writer that fills them: a fresh buffer otherwise costs a page fault at the first
// touch of each page, which in a fresh process can take longer than writing the bytes. The content
// stays as it is. Only a hint: where the system has no such call (Windows; Linux before 5.14)
// the pages are backed at first touch as before.
void PrefaultForWriting(void* data, std::size_t size);

}  // namespace tarvex::platform

#pragma once
// The image file beside the program, opened for one update.
#include <cstdint>
#include <cstdio>

namespace orva::programmer {

// Opens `path` for reading when it names a regular file that is not empty and
// takes its length (a read that ends before it is a read error). Null when it
// cannot be read or is empty;
// the Linux program then says on standard error which file and why, since its
// error box names neither.
std::FILE* OpenImageFile(const char* path, int64_t* sizeAtOpen);

}  // namespace orva::programmer

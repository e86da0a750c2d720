#include "windows-programmer/ImageFile.h"

#include "Common/Update/protocol/Protocol.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#endif

namespace orva::programmer {

namespace {

#ifndef _WIN32
void SayWhy(const char* path, const char* reason) {
    std::fprintf(stderr, "q5-programmer: cannot read the image %s: %s\n", path, reason);
}
#endif

// Only a regular file is read as the image: opening a pipe would wait for a
// writer that never comes.
bool IsReadableImage(const char* path) {
    if (path[0] == '\0') {
#ifndef _WIN32
        SayWhy("OrvaQ5.bvu", "the program's own folder is not known");
#endif
        return false;
    }
#ifdef _WIN32
    return true;
#else
    struct stat st {};
    if (::stat(path, &st) != 0) {
        SayWhy(path, std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SayWhy(path, "it is a folder");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SayWhy(path, "it is not a regular file");
        return false;
    }
    return true;
#endif
}

}  // namespace

std::FILE* OpenImageFile(const char* path, int64_t* sizeAtOpen) {
    *sizeAtOpen = -1;
    if (path == nullptr || !IsReadableImage(path)) return nullptr;
    std::FILE* image = std::fopen(path, "rb");
    if (image == nullptr) {
#ifndef _WIN32
        SayWhy(path, std::strerror(errno));
#endif
        return nullptr;
    }
    *sizeAtOpen = protocol::MeasureImage(image);
    // An empty file (most often a download that failed) would have the device
    // erased and left with one block of fill instead of its firmware.
    if (*sizeAtOpen == 0) {
#ifndef _WIN32
        SayWhy(path, "it is empty");
#endif
        std::fclose(image);
        return nullptr;
    }
    return image;
}

}  // namespace orva::programmer

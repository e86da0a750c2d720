/*
 * Prints orva-image's one-line failure messages to standard error, adding strerror's text when an
 * errno value is given; Quoted wraps a path in single quotes.
 */
#include "tools/orva-image/Fail.h"

#include <cstdio>
#include <cstring>

namespace orva::image {

void Fail(const std::string& what, int error) {
    if (error != 0) {
        std::fprintf(stderr, "orva-image: %s: %s\n", what.c_str(), std::strerror(error));
    } else {
        std::fprintf(stderr, "orva-image: %s\n", what.c_str());
    }
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace orva::image

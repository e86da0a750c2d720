/*
 * Answers whether a path is a directory, and whether it is a package, meaning a directory whose
 * name ends in .app or .bundle in any case.
 */
#include "mac-app/FileResources.h"

#include <filesystem>
#include <system_error>

namespace orva::app {

namespace {
// Compares the tail of text with suffix, folding only ASCII capitals in text, so suffix must
// already be lower case.
bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}
}  // namespace

ResourceQuery fileIsDirectory(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) return ResourceQuery::Failed;
    return std::filesystem::is_directory(status) ? ResourceQuery::Yes : ResourceQuery::No;
}

ResourceQuery fileIsPackage(const std::string& path) {
    const ResourceQuery directory = fileIsDirectory(path);
    // No and Failed pass straight through, since only a directory can be a package.
    if (directory != ResourceQuery::Yes) return directory;
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return endsWithIgnoringCase(name, ".app") || endsWithIgnoringCase(name, ".bundle") ? ResourceQuery::Yes
                                                                                       : ResourceQuery::No;
}

}  // namespace orva::app

/*
 * Resolves resources under one folder and reads its Info.plist on each call, with nothing cached.
 */
#include "platform/foundation/Bundle.h"

#include <filesystem>
#include <system_error>

namespace orva::platform::foundation {

Bundle::Bundle(std::string resourceFolder) : folder_(std::move(resourceFolder)) {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::optional<std::string> Bundle::pathForResource(const char* name, const char* type) const {
    if (name == nullptr || *name == '\0') return std::nullopt;
    std::string file = name;
    if (type != nullptr && *type != '\0') {
        file += '.';
        file += type;
    }
    const std::filesystem::path relative(file);
    if (relative.is_absolute()) return std::nullopt;
    // Any ".." component anywhere in the name rejects it, so "a/../b" fails too.
    for (const auto& part : relative) {
        if (part == "..") return std::nullopt;
    }
    std::string path = folder_ + "/" + file;
    std::error_code ec;
    // A filesystem error counts as absent, since the error_code overload reports it there instead
    // of throwing.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

PropertyList Bundle::infoDictionary() const { return PropertyList::readFile(folder_ + "/Info.plist"); }

std::optional<std::string> Bundle::bundleName() const {
    PropertyList info = infoDictionary();
    std::string name;
    if (info.dictionary().get("CFBundleName").stringValue(&name) != Access::Ok) return std::nullopt;
    return name;
}

}  // namespace orva::platform::foundation

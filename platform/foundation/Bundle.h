#pragma once
// The application bundle: a folder of resources with an information dictionary
// ("Info.plist" in the folder, holding CFBundleName and the like).
#include "platform/foundation/PropertyList.h"

#include <optional>
#include <string>

namespace orva::platform::foundation {

class Bundle {
public:
    explicit Bundle(std::string resourceFolder);

    const std::string& resourcePath() const { return folder_; }
    // Path of the resource "name.type" (type nullptr or "": the name alone), or
    // nil when no such resource exists. Names that are empty, absolute or step
    // out of the folder with ".." name no resource.
    std::optional<std::string> pathForResource(const char* name, const char* type) const;
    // Path of the resource whose full file name is given.
    std::optional<std::string> pathForResource(const char* fullName) const {
        return pathForResource(fullName, nullptr);
    }
    // "Info.plist" of the folder, read afresh; empty when missing or unreadable.
    PropertyList infoDictionary() const;
    // CFBundleName of the information dictionary, or nil.
    std::optional<std::string> bundleName() const;

private:
    std::string folder_;
};

}  // namespace orva::platform::foundation

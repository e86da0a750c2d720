#pragma once
// A folder of a test's own under the system's temporary folder, removed with
// everything in it when the object goes. A folder that cannot be made fails
// the test with an exception; nothing is ever removed that this object did not
// create.
#include <cstdint>
#include <string>
#include <vector>

namespace orva::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "orva-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes (replaces) a file with the given bytes; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    void remove(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace orva::test

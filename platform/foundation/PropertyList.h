#pragma once
// Property lists (XML or binary) read through libplist, behind a small owning
// wrapper and a non-owning view whose typed accessors answer "absent" or "wrong
// type" instead of failing on a value of an unexpected kind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orva::platform::foundation {

enum class PlistKind { None, Boolean, Integer, Real, String, Array, Dictionary, Date, Data, Other };

// Outcome of a typed read.
enum class Access { Ok, Absent, WrongType };

// A node inside a PropertyList; valid as long as the list that owns it. A view
// of nothing (absent) answers Absent to every read.
class PlistView {
public:
    PlistView() = default;
    explicit PlistView(void* node) : node_(node) {}

    bool present() const { return node_ != nullptr; }
    PlistKind kind() const;
    bool isDictionary() const { return kind() == PlistKind::Dictionary; }
    bool isArray() const { return kind() == PlistKind::Array; }

    // Dictionary entry; absent when this is not a dictionary or lacks the key.
    PlistView get(const char* key) const;
    // Array elements; 0 and absent when this is not an array.
    size_t size() const;
    PlistView at(size_t index) const;

    Access stringValue(std::string* out) const;
    // The boolean reading of a value: booleans as they are, numbers non-zero, and
    // strings that begin (after white space and an optional sign and zeros) with
    // Y, y, T, t or a digit 1-9. Other kinds have no boolean reading (WrongType).
    Access boolReading(bool* out) const;
    Access integerValue(int64_t* out) const;

    // A readable rendering: { key = value; ... }, ( a, b ), strings quoted when needed.
    std::string describe() const;
    void* node() const { return node_; }

private:
    void* node_ = nullptr;
};

// Owns a whole property list.
class PropertyList {
public:
    PropertyList() = default;
    // Takes ownership of a libplist node.
    explicit PropertyList(void* node);
    PropertyList(PropertyList&&) noexcept = default;
    PropertyList& operator=(PropertyList&&) noexcept = default;

    // Reads an XML or binary property list. Empty on any failure (missing,
    // unreadable, not a property list, larger than maxBytes).
    static PropertyList readFile(const std::string& path, size_t maxBytes = 16u << 20);
    static PropertyList parse(const void* bytes, size_t length);
    static PropertyList newDictionary();

    bool valid() const { return node_ != nullptr; }
    PlistView root() const { return PlistView(node_.get()); }
    // The root when it is a dictionary, otherwise absent.
    PlistView dictionary() const;

    // Building (dictionaries only; used for notification user info and tests).
    void setBool(const char* key, bool value);
    void setString(const char* key, const char* value);
    void setInteger(const char* key, int64_t value);

    // XML text of the list ("" when empty).
    std::string toXml() const;

private:
    struct Free {
        void operator()(void* node) const;
    };
    std::unique_ptr<void, Free> node_;
};

}  // namespace orva::platform::foundation

/*
 * Wraps libplist nodes. PropertyList owns a root node and frees it with plist_free, while
 * PlistView is a borrowed pointer into that tree whose reads check the node kind first and answer
 * Absent or WrongType. Parsing refuses binary input whose XML rendering holds a NUL byte, and
 * readFile loads a file in chunks under a size cap before parsing. describe renders a view
 * recursively as indented text, and the setters add entries only when the root is a dictionary.
 */
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orva::platform::foundation {

namespace {

plist_t asNode(void* p) { return static_cast<plist_t>(p); }

// Text stays bare only when it is non-empty and made of letters, digits, '_', '.', '/' and '-': "a
// b" and "" are quoted, "com.x-1" is not.
bool needsQuotes(const std::string& s) {
    if (s.empty()) return true;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-')) return true;
    }
    return false;
}

// Inside quotes, quote and backslash get a backslash and a newline becomes \n; other control
// characters pass through as they are. Input say "hi" becomes "say \"hi\"".
void appendQuoted(std::string& out, const std::string& s) {
    if (!needsQuotes(s)) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
}

// Four spaces per nesting level.
void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 4, ' '); }

// Recursion is as deep as the list's nesting; a null child prints as (null).
void render(std::string& out, plist_t node, int level) {
    if (node == nullptr) {
        out += "(null)";
        return;
    }
    char buf[64];
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out += b ? "1" : "0";
        break;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v));
        out += buf;
        break;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        std::snprintf(buf, sizeof buf, "%g", v);
        out += buf;
        break;
    }
    case PLIST_STRING: {
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        appendQuoted(out, p ? std::string(p, static_cast<size_t>(len)) : std::string());
        break;
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        char* p = nullptr;
        // The data is copied into a malloc'd buffer, which is freed below; each byte prints as two
        // lowercase hex digits.
        plist_get_data_val(node, &p, &len);
        out += '<';
        for (uint64_t i = 0; i < len; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(p[i]));
            out += buf;
        }
        out += '>';
        std::free(p);
        break;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Only the seconds are shown; the microseconds are dropped.
        std::snprintf(buf, sizeof buf, "%" PRId32 " s since 2001", sec);
        out += buf;
        break;
    }
    case PLIST_ARRAY: {
        out += "(\n";
        // Each element goes on its own line one level deeper, with commas between elements and the
        // closing parenthesis at this level: the elements 1 and 2 at level 0 give "(\n    1,\n
        // 2\n)".
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            indent(out, level + 1);
            render(out, plist_array_get_item(node, i), level + 1);
            out += (i + 1 < n) ? ",\n" : "\n";
        }
        indent(out, level);
        out += ')';
        break;
    }
    case PLIST_DICT: {
        out += "{\n";
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            // The iteration ends when no value comes back; each key is a copy the caller frees,
            // including the one returned with the end.
            plist_dict_next_item(node, it, &key, &value);
            if (value == nullptr) {
                std::free(key);
                break;
            }
            indent(out, level + 1);
            appendQuoted(out, key ? key : "");
            out += " = ";
            render(out, value, level + 1);
            out += ";\n";
            std::free(key);
        }
        std::free(it);
        indent(out, level);
        out += '}';
        break;
    }
    // Any other node type prints as <?>.
    default: out += "<?>"; break;
    }
}

}  // namespace

// A null node is None; libplist types with no mapping here are Other.
PlistKind PlistView::kind() const {
    if (node_ == nullptr) return PlistKind::None;
    switch (plist_get_node_type(asNode(node_))) {
    case PLIST_BOOLEAN: return PlistKind::Boolean;
    case PLIST_UINT: return PlistKind::Integer;
    case PLIST_REAL: return PlistKind::Real;
    case PLIST_STRING: return PlistKind::String;
    case PLIST_ARRAY: return PlistKind::Array;
    case PLIST_DICT: return PlistKind::Dictionary;
    case PLIST_DATE: return PlistKind::Date;
    case PLIST_DATA: return PlistKind::Data;
    default: return PlistKind::Other;
    }
}

// The child is borrowed from this list; it does not own it.
PlistView PlistView::get(const char* key) const {
    if (key == nullptr || kind() != PlistKind::Dictionary) return PlistView();
    return PlistView(plist_dict_get_item(asNode(node_), key));
}

size_t PlistView::size() const {
    if (kind() != PlistKind::Array) return 0;
    return plist_array_get_size(asNode(node_));
}

PlistView PlistView::at(size_t index) const {
    // size() is 0 for anything that is not an array, so any index then gives absent.
    if (index >= size()) return PlistView();
    return PlistView(plist_array_get_item(asNode(node_), static_cast<uint32_t>(index)));
}

Access PlistView::stringValue(std::string* out) const {
    if (node_ == nullptr) return Access::Absent;
    if (kind() != PlistKind::String) return Access::WrongType;
    uint64_t len = 0;
    const char* p = plist_get_string_ptr(asNode(node_), &len);
    // out may be null, which only tests the type; the copy takes the node's stored length.
    if (out != nullptr) out->assign(p ? p : "", p ? static_cast<size_t>(len) : 0);
    return Access::Ok;
}

Access PlistView::boolReading(bool* out) const {
    if (node_ == nullptr) return Access::Absent;
    bool value = false;
    switch (kind()) {
    case PlistKind::Boolean: {
        uint8_t b = 0;
        plist_get_bool_val(asNode(node_), &b);
        value = b != 0;
        break;
    }
    case PlistKind::Integer: {
        uint64_t v = 0;
        plist_get_uint_val(asNode(node_), &v);
        value = v != 0;
        break;
    }
    case PlistKind::Real: {
        double d = 0;
        plist_get_real_val(asNode(node_), &d);
        value = d != 0.0;
        break;
    }
    case PlistKind::String: {
        std::string s;
        stringValue(&s);
        // Traces: "  -007" skips the spaces, the sign and the zeros, reaching '7', so it reads
        // true; "0" reaches the end and reads false; "Yes" reads true; "no" reads false.
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && s[i] == '0') ++i;
        const char c = i < s.size() ? s[i] : '\0';
        value = c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        break;
    }
    // Dates, data, arrays and dictionaries have no boolean reading.
    default: return Access::WrongType;
    }
    if (out != nullptr) *out = value;
    return Access::Ok;
}

Access PlistView::integerValue(int64_t* out) const {
    if (node_ == nullptr) return Access::Absent;
    if (kind() != PlistKind::Integer) return Access::WrongType;
    uint64_t v = 0;
    plist_get_uint_val(asNode(node_), &v);
    // The cast undoes setInteger's cast, so a negative value stored there reads back unchanged.
    if (out != nullptr) *out = static_cast<int64_t>(v);
    return Access::Ok;
}

// An absent view renders as (null).
std::string PlistView::describe() const {
    std::string out;
    render(out, asNode(node_), 0);
    return out;
}

void PropertyList::Free::operator()(void* node) const {
    if (node != nullptr) plist_free(asNode(node));
}

PropertyList::PropertyList(void* node) : node_(node) {}

PropertyList PropertyList::parse(const void* bytes, size_t length) {
    // libplist takes a 32-bit length, so larger input is refused rather than cut short.
    if (bytes == nullptr || length == 0 || length > UINT32_MAX) return PropertyList();
    plist_t node = nullptr;
    // Success is judged only by whether node was set; a failed parse leaves it null, which gives
    // an empty list.
    plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &node);
    // A binary list can carry texts with a NUL inside them. libplist aborts the
    // process when it is asked for such a dictionary key, so a list holding one
    // is refused as unreadable. Its XML form shows any such NUL as it stands.
    if (node != nullptr && plist_is_binary(static_cast<const char*>(bytes), static_cast<uint32_t>(length))) {
        char* xml = nullptr;
        uint32_t xmlLength = 0;
        plist_to_xml(node, &xml, &xmlLength);
        // memchr scans the full XML length, so a NUL anywhere in the text, not only at its end,
        // marks the list unreadable.
        const bool clean = xml != nullptr && std::memchr(xml, '\0', xmlLength) == nullptr;
        if (xml != nullptr) plist_to_xml_free(xml);
        if (!clean) {
            plist_free(node);
            node = nullptr;
        }
    }
    return PropertyList(node);
}

PropertyList PropertyList::readFile(const std::string& path, size_t maxBytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return PropertyList();
    std::vector<char> data;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n > 0) {
            // The cap is checked before appending, so a file of exactly maxBytes bytes is read and
            // one byte more is refused; the default is 16u << 20, 16777216 bytes.
            if (data.size() + n > maxBytes) {
                ok = false;
                break;
            }
            data.insert(data.end(), chunk, chunk + n);
        }
        // A short read means end of file or an error; ferror tells them apart.
        if (n < sizeof chunk) {
            if (std::ferror(f)) ok = false;
            break;
        }
    }
    std::fclose(f);
    // An empty file gives zero bytes, which parse turns into an empty list.
    if (!ok) return PropertyList();
    return parse(data.data(), data.size());
}

PropertyList PropertyList::newDictionary() { return PropertyList(plist_new_dict()); }

PlistView PropertyList::dictionary() const {
    PlistView r = root();
    return r.isDictionary() ? r : PlistView();
}

// Each setter silently does nothing when the root is not a dictionary or the key is null; setting
// an existing key replaces its value.
void PropertyList::setBool(const char* key, bool value) {
    if (!dictionary().present() || key == nullptr) return;
    plist_dict_set_item(asNode(node_.get()), key, plist_new_bool(value ? 1 : 0));
}

void PropertyList::setString(const char* key, const char* value) {
    if (!dictionary().present() || key == nullptr || value == nullptr) return;
    plist_dict_set_item(asNode(node_.get()), key, plist_new_string(value));
}

void PropertyList::setInteger(const char* key, int64_t value) {
    if (!dictionary().present() || key == nullptr) return;
    // A negative value is stored as its unsigned bit pattern, for example -1 as
    // 0xFFFFFFFFFFFFFFFF.
    plist_dict_set_item(asNode(node_.get()), key, plist_new_uint(static_cast<uint64_t>(value)));
}

std::string PropertyList::toXml() const {
    if (!valid()) return std::string();
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(asNode(node_.get()), &xml, &length);
    // The copy takes the reported length rather than stopping at the first NUL.
    std::string out(xml ? xml : "", xml ? length : 0);
    if (xml) plist_to_xml_free(xml);
    return out;
}

}  // namespace orva::platform::foundation

/*
 * Writes a Config as a property-list XML document and provides two ready-made entries. Each
 * optional field becomes a key and value only when it is set. String values are passed through
 * XmlEscape, which replaces &, < and > and leaves every other character, quotes included, as it
 * is.
 */
#include "tests/support/Configuration.h"

namespace orva::test {

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string ConfigXml(const Config& config) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    // The key and string are written only when v holds a value, so an unset field leaves no key at
    // all. The value is escaped but the key is not.
    auto str = [&x](const char* key, const std::optional<std::string>& v, const char* indent) {
        if (v) x += std::string(indent) + "<key>" + key + "</key><string>" + XmlEscape(*v) + "</string>\n";
    };
    str("AppTitle", config.appTitle, "  ");
    str("VID", config.vid, "  ");
    // When hasPIDs is false, the PIDs array is left out entirely, even if entries exist.
    if (config.hasPIDs) {
        x += "  <key>PIDs</key>\n  <array>\n";
        for (const ConfigEntry& e : config.entries) {
            x += "    <dict>\n";
            str("PID", e.pid, "      ");
            str("ExpectedName", e.expectedName, "      ");
            str("Binfile", e.binfile, "      ");
            str("Version", e.version, "      ");
            // tl8 is optional: unset writes nothing, and set writes <true/> or <false/>.
            if (e.tl8) x += std::string("      <key>TL8Protocol</key>") + (*e.tl8 ? "<true/>" : "<false/>") + "\n";
            str("Model", e.model, "      ");
            x += "    </dict>\n";
        }
        x += "  </array>\n";
    }
    x += "</dict>\n</plist>\n";
    return x;
}

// Only binfile and tl8 come from the caller; every other field is fixed.
ConfigEntry Q5Entry(const std::string& binfile, bool tl8) {
    ConfigEntry e;
    e.pid = "0x0001";
    e.expectedName = "Orva Q5";
    e.binfile = binfile;
    e.version = "1.0.4";
    e.tl8 = tl8;
    e.model = "Q5";
    return e;
}

ConfigEntry K8Entry() {
    ConfigEntry e;
    e.pid = "0x0108";
    e.expectedName = "Orva K8";
    e.binfile = "OrvaK8.bvu";
    e.version = "2.1.0";
    e.tl8 = true;
    e.model = "K8";
    return e;
}

}  // namespace orva::test

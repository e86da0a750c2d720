#pragma once
// orva.plist as the tests write it: its entries, the whole configuration, its
// XML, and the entries of the two devices of the default bundle.
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

// One entry of "PIDs" in orva.plist. Unset optional keys are left out.
struct ConfigEntry {
    std::optional<std::string> pid;           // "PID"
    std::optional<std::string> expectedName;  // "ExpectedName"
    std::optional<std::string> binfile;       // "Binfile"
    std::optional<std::string> version;       // "Version"
    std::optional<bool> tl8;                  // "TL8Protocol"
    std::optional<std::string> model;         // "Model"
};

struct Config {
    std::optional<std::string> vid = std::string("0x1F3A");
    std::optional<std::string> appTitle;
    bool hasPIDs = true;
    std::vector<ConfigEntry> entries;
};

// XML of a property list for the configuration.
std::string ConfigXml(const Config& config);
// Escapes text for XML.
std::string XmlEscape(const std::string& text);

// The Q5 of the default bundle: PID 0x0001, "Orva Q5", version 1.0.4, model
// "Q5", with its image under `binfile` and the protocol it is said to speak.
ConfigEntry Q5Entry(const std::string& binfile = "OrvaQ5.bvu", bool tl8 = false);
// The K8 of the default bundle: PID 0x0108, "Orva K8", "OrvaK8.bvu", version
// 2.1.0, TL8 protocol, model "K8".
ConfigEntry K8Entry();

}  // namespace orva::test

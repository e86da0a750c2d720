// Foundation stand-ins: property lists, bundle, notifications, log sinks, text
// services, and the driver registry.
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LogSink.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace orva::platform::foundation;

namespace {

// An XML property list shared by several tests. Its array's second element is a string rather than
// a dictionary, so lookups through a value of the wrong kind can be tried. Its first 200
// characters end inside the first key's line, which leaves the closing tags missing.
const char* kConfigXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>VID</key><string>0x1F3A</string>
  <key>Count</key><integer>3</integer>
  <key>PIDs</key>
  <array>
    <dict><key>PID</key><string>0001</string><key>TL8Protocol</key><true/></dict>
    <string>not a dictionary</string>
  </array>
</dict>
</plist>
)";

}  // namespace

// The XML list is converted to binary with libplist and read back, so both readers are held to the
// same typed answers.
TEST(PropertyList, ReadsXmlAndBinaryWithTypedAccess) {
    orva::test::TempFolder dir;
    dir.write("config.plist", kConfigXml);
    PropertyList xml = PropertyList::readFile(dir.file("config.plist"));
    ASSERT_TRUE(xml.valid());

    // The same list in binary form reads the same.
    char* bin = nullptr;
    uint32_t binLength = 0;
    // `root().node()` exposes the underlying libplist node. `plist_to_bin` allocates the output
    // buffer, which the caller releases with `free` once the bytes are written to disk.
    plist_to_bin(static_cast<plist_t>(xml.root().node()), &bin, &binLength);
    ASSERT_NE(bin, nullptr);
    dir.write("config.bin", std::string(bin, binLength));
    std::free(bin);
    PropertyList binary = PropertyList::readFile(dir.file("config.bin"));
    ASSERT_TRUE(binary.valid());

    // The same assertions run on both lists, so any difference between the XML and binary readers
    // shows up as a failure for one of them.
    for (const PropertyList* list : {&xml, &binary}) {
        PlistView d = list->dictionary();
        std::string s;
        EXPECT_EQ(d.get("VID").stringValue(&s), Access::Ok);
        EXPECT_EQ(s, "0x1F3A");
        // A missing key answers `Absent`, but a key that exists with another type answers
        // `WrongType`. For example, `Count` holds an integer, so reading it as a string fails that
        // way.
        EXPECT_EQ(d.get("Missing").stringValue(&s), Access::Absent);
        EXPECT_EQ(d.get("Count").stringValue(&s), Access::WrongType);
        int64_t n = 0;
        EXPECT_EQ(d.get("Count").integerValue(&n), Access::Ok);
        EXPECT_EQ(n, 3);
        PlistView pids = d.get("PIDs");
        ASSERT_TRUE(pids.isArray());
        EXPECT_EQ(pids.size(), 2u);
        bool tl8 = false;
        EXPECT_EQ(pids.at(0).get("TL8Protocol").boolReading(&tl8), Access::Ok);
        EXPECT_TRUE(tl8);
        // Lookups through values of the wrong kind answer absent, never fail.
        EXPECT_FALSE(pids.at(1).get("PID").present());
        // Index 7 is past the array's two elements and answers absent rather than failing.
        EXPECT_FALSE(pids.at(7).present());
        EXPECT_FALSE(d.get("VID").at(0).present());
        // A string has no elements, so its size is 0.
        EXPECT_EQ(d.get("VID").size(), 0u);
    }
}

// Each unreadable input gives either an invalid list or a list with no dictionary. For the garbage
// and truncated files only the missing dictionary is asserted, not `valid()`.
TEST(PropertyList, UnreadableInputsGiveAnEmptyList) {
    orva::test::TempFolder dir;
    dir.write("garbage.plist", "this is not a property list \x01\x02");
    dir.write("empty.plist", "");
    dir.write("truncated.plist", std::string(kConfigXml).substr(0, 200));
    EXPECT_FALSE(PropertyList::readFile(dir.file("missing.plist")).valid());
    EXPECT_FALSE(PropertyList::readFile(dir.file("garbage.plist")).dictionary().present());
    EXPECT_FALSE(PropertyList::readFile(dir.file("empty.plist")).valid());
    EXPECT_FALSE(PropertyList::readFile(dir.file("truncated.plist")).dictionary().present());
    // Reading a directory path gives an invalid list rather than an error.
    EXPECT_FALSE(PropertyList::readFile(dir.path()).valid());  // a directory
    // A list whose root is not a dictionary has no dictionary.
    dir.write("array.plist", "<plist version=\"1.0\"><array><string>a</string></array></plist>");
    PropertyList array = PropertyList::readFile(dir.file("array.plist"));
    EXPECT_TRUE(array.valid());
    EXPECT_FALSE(array.dictionary().present());
    // Size limit.
    dir.write("big.plist", kConfigXml);
    // The second argument is a size limit in bytes. The file is longer than 16 bytes, so it is
    // refused.
    EXPECT_FALSE(PropertyList::readFile(dir.file("big.plist"), 16).valid());
}

// Numbers read as true when nonzero. Strings read as true for "YES", "true" or a nonzero number
// after leading spaces, and as false for "-0", "NO" and the empty string. Dictionaries, arrays and
// data are `WrongType`.
TEST(PropertyList, BooleanReadings) {
    struct Case {
        const char* xml;
        Access access;
        bool value;
    };
    const Case cases[] = {
        {"<true/>", Access::Ok, true},
        {"<false/>", Access::Ok, false},
        {"<integer>0</integer>", Access::Ok, false},
        {"<integer>2</integer>", Access::Ok, true},
        {"<real>0.5</real>", Access::Ok, true},
        {"<string>YES</string>", Access::Ok, true},
        {"<string>true</string>", Access::Ok, true},
        {"<string>  007</string>", Access::Ok, true},
        {"<string>-0</string>", Access::Ok, false},
        {"<string>NO</string>", Access::Ok, false},
        {"<string></string>", Access::Ok, false},
        {"<dict/>", Access::WrongType, false},
        {"<array/>", Access::WrongType, false},
        {"<data>AAE=</data>", Access::WrongType, false},
    };
    for (const Case& c : cases) {
        // Each case wraps one value under key "k" in a minimal plist document parsed from memory.
        std::string doc = std::string("<plist version=\"1.0\"><dict><key>k</key>") + c.xml + "</dict></plist>";
        PropertyList list = PropertyList::parse(doc.data(), doc.size());
        // `value` starts as the opposite of the expected result, so a reading that reports `Ok`
        // without writing its output fails the check.
        bool value = !c.value;
        EXPECT_EQ(list.dictionary().get("k").boolReading(&value), c.access) << c.xml;
        if (c.access == Access::Ok) {
            EXPECT_EQ(value, c.value) << c.xml;
        }
    }
    // A default-constructed view reads as absent even when given a null output pointer.
    EXPECT_EQ(PlistView().boolReading(nullptr), Access::Absent);
}

// In the description, a string without spaces is unquoted, one with a space is quoted, and a
// boolean is written as 1. The whole text is enclosed in braces.
TEST(PropertyList, DescribesADictionaryReadably) {
    PropertyList d = PropertyList::newDictionary();
    d.setString("PID", "0001");
    d.setString("ExpectedName", "Orva Q5");
    d.setBool("TL8Protocol", true);
    d.setInteger("Count", 3);
    const std::string text = d.root().describe();
    EXPECT_NE(text.find("PID = 0001;"), std::string::npos) << text;
    EXPECT_NE(text.find("ExpectedName = \"Orva Q5\";"), std::string::npos) << text;
    EXPECT_NE(text.find("TL8Protocol = 1;"), std::string::npos) << text;
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    // A default view has no node and describes itself as "(null)".
    EXPECT_EQ(PlistView().describe(), "(null)");
}

TEST(Bundle, FindsResourcesInsideItsFolderOnly) {
    orva::test::TempFolder dir;
    dir.write("orva.plist", kConfigXml);
    dir.write("Q5.bvu", "image");
    dir.write("Info.plist",
              "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Orva Updater</string></dict></plist>");
    // The trailing slash on the folder path is accepted.
    Bundle bundle(dir.path() + "/");
    // A name and an extension are joined with a dot. With no extension, the name is taken as the
    // whole file name.
    EXPECT_EQ(bundle.pathForResource("orva", "plist"), dir.file("orva.plist"));
    EXPECT_EQ(bundle.pathForResource("Q5.bvu"), dir.file("Q5.bvu"));
    EXPECT_EQ(bundle.pathForResource("Q6.bvu"), std::nullopt);
    EXPECT_EQ(bundle.pathForResource("orva", "xml"), std::nullopt);
    EXPECT_EQ(bundle.pathForResource(""), std::nullopt);
    EXPECT_EQ(bundle.pathForResource(nullptr), std::nullopt);
    // An absolute path is refused even though the file it names lies inside the folder.
    EXPECT_EQ(bundle.pathForResource(dir.file("Q5.bvu").c_str()), std::nullopt);  // absolute
    // This path climbs out with ".." and back into the same folder, reaching the same file. It is
    // still refused because it leaves the folder on the way.
    const std::string outside = "../" + fs::path(dir.path()).filename().string() + "/Q5.bvu";
    EXPECT_EQ(bundle.pathForResource(outside.c_str()), std::nullopt);
    // The name comes from `CFBundleName` in the folder's Info.plist. A folder that does not exist
    // has no name.
    EXPECT_EQ(bundle.bundleName(), "Orva Updater");
    EXPECT_FALSE(Bundle(dir.file("nowhere")).bundleName().has_value());
}

// Observers are keyed by a token address plus a name, and one token may observe several names. A
// post runs the matching callbacks in registration order, on the posting thread.
TEST(NotificationCenter, DeliversSynchronouslyToObserversOfTheName) {
    NotificationCenter center;
    int tokenA = 0, tokenB = 0;
    std::vector<std::string> seen;
    const auto self = std::this_thread::get_id();
    center.addObserver(&tokenA, "Status", [&](const Notification& n) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        bool offline = false;
        ASSERT_EQ(n.userInfo.get("offline").boolReading(&offline), Access::Ok);
        seen.push_back(std::string("A:") + n.name + (offline ? ":1" : ":0"));
    });
    center.addObserver(&tokenB, "Status", [&](const Notification&) { seen.push_back("B"); });
    center.addObserver(&tokenB, "Other", [&](const Notification&) { seen.push_back("B-other"); });

    PropertyList info = PropertyList::newDictionary();
    info.setBool("offline", true);
    center.post("Status", nullptr, info.root());
    EXPECT_EQ(seen, (std::vector<std::string>{"A:Status:1", "B"}));

    seen.clear();
    // Removing token B for "Status" alone leaves its "Other" observer in place.
    center.removeObserver(&tokenB, "Status");
    center.post("Status", nullptr, info.root());
    center.post("Other", nullptr, PlistView());
    EXPECT_EQ(seen, (std::vector<std::string>{"A:Status:1", "B-other"}));

    // Removing with no name drops every observation held by that token.
    center.removeObserver(&tokenA);
    center.removeObserver(&tokenB);
    EXPECT_EQ(center.observerCount(), 0u);
}

// The callback removes its own observation during the first post, so the second post reaches
// nobody.
TEST(NotificationCenter, ObserverMayRemoveItselfWhileBeingCalled) {
    NotificationCenter center;
    int token = 0, calls = 0;
    center.addObserver(&token, "N", [&](const Notification&) {
        ++calls;
        center.removeObserver(&token, "N");
    });
    center.post("N", nullptr, PlistView());
    center.post("N", nullptr, PlistView());
    EXPECT_EQ(calls, 1);
}

// `removeObserver` from another thread must not return while that observer's callback is still
// running on the poster's thread.
TEST(NotificationCenter, RemovalFromAnotherThreadWaitsForARunningCallback) {
    NotificationCenter center;
    int token = 0;
    std::atomic<bool> inCallback{false}, release{false}, removed{false};
    std::atomic<int> calls{0};
    center.addObserver(&token, "N", [&](const Notification&) {
        ++calls;
        inCallback = true;
        while (!release) std::this_thread::yield();
        // If removal had returned while the callback was still running, `removed` would already be
        // true here.
        EXPECT_FALSE(removed.load());
    });
    std::thread poster([&] { center.post("N", nullptr, PlistView()); });
    while (!inCallback) std::this_thread::yield();
    std::thread remover([&] {
        center.removeObserver(&token);
        removed = true;
    });
    release = true;
    poster.join();
    remover.join();
    EXPECT_TRUE(removed);
    center.post("N", nullptr, PlistView());
    // After removal the second post runs nothing, so exactly one call is counted.
    EXPECT_EQ(calls, 1);
}

// The sink is given a temporary file in place of standard error. The inner scope ends the sink's
// life before the file is rewound and read back.
TEST(LogSink, StandardErrorSinkWritesSystemLogLines) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        StderrLogSink sink("orva-updater", f);
        sink.writeLine("ERROR: x\t(Common/Update/Midi:306)");
        sink.writeLine("second");
    }
    std::rewind(f);
    // The buffer leaves one byte for the terminator, and `fread` fills at most 511.
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string text(buf, n);
    // Each line has the form "Mon dd hh:mm:ss name[pid]: message", with a space-padded day, ending
    // in a newline. The tab inside the message is kept as written.
    const std::regex shape(
        R"(^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} orva-updater\[[0-9]+\]: ERROR: x\t\(Common/Update/Midi:306\)\n)"
        R"([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} orva-updater\[[0-9]+\]: second\n$)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// Runs of digits compare as numbers, so "1.10" is after "1.9" and "1.01" equals "1.1". A shorter
// string that is a prefix comes first, and letters compare as characters. Digit runs too long for
// 64 bits still order correctly. A null pointer sorts before any string, and two nulls are equal.
TEST(Text, CompareNumeric) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},      {"2.0.10", "2.0.9", 1},
        {"2.0.9", "2.0.10", -1}, {"1.2.3", "1.2.3", 0},
        {"1.01", "1.1", 0},      {"1.2", "1.2.1", -1},
        {"10", "9", 1},          {"1.2a", "1.2b", -1},
        {"", "0", -1},           {"99999999999999999999", "100000000000000000000", -1},
        {nullptr, "1", -1},      {"1", nullptr, 1},
        {nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareNumeric(c.a, c.b), c.order) << (c.a ? c.a : "nil") << " vs " << (c.b ? c.b : "nil");
    }
}

// Leading whitespace and an optional "0x" or "0X" are skipped, then hex digits are read up to the
// first non-hex character, so "12zz" gives 0x12. A value that would overflow saturates at
// 0xFFFFFFFF. "0x" and "0xg" count as found with value 0.
TEST(Text, ScanHexInt) {
    struct Case {
        const char* text;
        bool found;
        uint32_t value;
    };
    const Case cases[] = {
        {"1F3A", true, 0x1F3A},
        {"0x1f3a", true, 0x1F3A},
        {"0X0001", true, 1},
        {"  \t0x10", true, 0x10},
        {"12zz", true, 0x12},
        {"FFFFFFFF", true, 0xFFFFFFFF},
        {"123456789", true, 0xFFFFFFFF},  // overflow saturates
        {"0x", true, 0},
        {"0xg", true, 0},
        {"", false, 0},
        {"zz", false, 0},
        {"  ", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        // The sentinel shows that every case writes the output, including the not-found cases,
        // which leave 0.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(scanHexInt(c.text, &v), c.found) << (c.text ? c.text : "nil");
        EXPECT_EQ(v, c.value) << (c.text ? c.text : "nil");
    }
}

// A name that was never installed has no path and reads as not loaded. `install` records the path
// and the initial loaded flag (false here), `setLoaded` changes only the flag, and `uninstall`
// removes the path.
TEST(DriverRegistry, EmptyUntilFilled) {
    orva::platform::drivers::InMemoryDriverRegistry registry;
    EXPECT_EQ(registry.bundlePath("com.orva.driver"), std::nullopt);
    EXPECT_FALSE(registry.isLoaded("com.orva.driver"));
    registry.install("com.orva.driver", "/Library/Extensions/Orva.kext", false);
    EXPECT_EQ(registry.bundlePath("com.orva.driver"), "/Library/Extensions/Orva.kext");
    EXPECT_FALSE(registry.isLoaded("com.orva.driver"));
    registry.setLoaded("com.orva.driver", true);
    EXPECT_TRUE(registry.isLoaded("com.orva.driver"));
    registry.uninstall("com.orva.driver");
    EXPECT_EQ(registry.bundlePath("com.orva.driver"), std::nullopt);
}

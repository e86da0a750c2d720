// --progress=json of both programs as scripts read it: every line of standard
// output one JSON object, every event of a whole update in order with a time
// that never goes back, the result object last, texts escaped.
#include "tests/support/ProcessRunner.h"
#include "tests/support/SimWorld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string kBundle = ORVA_BUNDLE_DIR;

// Every line of the output parsed; a line that is not one JSON object fails.
std::vector<json> Events(const std::string& out) {
    std::vector<json> events;
    for (const auto& line : Lines(out)) {
        json event = json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object()) << line;
        if (!event.is_object()) continue;
        events.push_back(std::move(event));
    }
    return events;
}

// The index of the first event after `from` of the kind, with `key` equal to
// `value` when a key is given; events.size() when there is none.
size_t Find(const std::vector<json>& events, size_t from, const std::string& kind, const char* key = nullptr,
            const json& value = nullptr) {
    for (size_t i = from; i < events.size(); ++i) {
        if (events[i]["event"] == kind && (key == nullptr || events[i][key] == value)) return i;
    }
    return events.size();
}

void ExpectTimesNeverGoBack(const std::vector<json>& events) {
    uint64_t last = 0;
    for (const auto& e : events) {
        ASSERT_TRUE(e["ms"].is_number_unsigned()) << e;
        EXPECT_GE(e["ms"].get<uint64_t>(), last) << e;
        last = e["ms"].get<uint64_t>();
    }
}

// Progress rounded to 0.1 and never the same tenth twice in a row.
std::vector<double> Progress(const std::vector<json>& events) {
    std::vector<double> values;
    for (const auto& e : events) {
        if (e["event"] != "progress") continue;
        const double value = e["percent"].get<double>();
        EXPECT_NEAR(value * 10, std::round(value * 10), 1e-9) << e;
        if (!values.empty()) {
            EXPECT_GE(std::abs(value - values.back()), 0.1 - 1e-9) << e;
        }
        values.push_back(value);
    }
    return values;
}

TEST(ProgressJson, AWholeUpdateOfTheUpdaterInOrder) {
    TempFolder folder;
    const auto r = RunProcess(
        ORVA_UPDATER_PATH,
        {"--emulate", "standard", "--simulated-time", "--yes", "--progress=json", "--log", folder.file("log")}, "",
        {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = Events(r.out);
    ASSERT_FALSE(events.empty());
    ExpectTimesNeverGoBack(events);

    const std::string success = "Your Q5 Firmware has been successfully updated";
    size_t at = 0;
    for (const auto& [kind, key, value] : std::vector<std::tuple<std::string, const char*, json>>{
             {"status", "text", "Searching..."},
             {"search", "text", "Orva Q5"},
             {"status", "text", "Connecting..."},
             {"connect", "device_version", "1.0.3"},
             {"status", "text", "Connected Device Firmware Version 1.0.3\n\nUpdate to Version 1.0.4?"},
             {"status", "text", "Erasing Firmware..."},
             {"progress", "percent", 0.0},
             {"progress", "percent", 100.0},
             {"status", "text", success},
         }) {
        at = Find(events, at, kind, key, value);
        ASSERT_LT(at, events.size()) << kind << " " << value << " missing or out of order\n" << r.out;
    }
    EXPECT_EQ(events[Find(events, 0, "search")]["result"], 0);
    const json& connect = events[Find(events, 0, "connect")];
    EXPECT_EQ(connect["result"], 0);
    EXPECT_EQ(connect["image_version"], "1.0.4");
    const auto progress = Progress(events);
    EXPECT_GE(progress.size(), 480u);  // one per block at least, as the bar moves
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    const json& last = events.back();
    EXPECT_EQ(last["event"], "result");
    EXPECT_EQ(last["code"], 0);
    EXPECT_EQ(last["result"], 0);
    EXPECT_EQ(last["text"], success);
    EXPECT_EQ(last["confirmed"], true);
    EXPECT_EQ(Find(events, 0, "result"), events.size() - 1);
    // The person's output went to standard error.
    EXPECT_THAT(r.err, HasSubstr("Found: Orva Q5\n"));
}

// A TL8 device that never acknowledges the finish: the update still ends in
// success, and the window, the terminal, the result and the log say that the
// device did not confirm it.
TEST(ProgressJson, AnUnconfirmedFinishIsSaidAfterTheSuccess) {
    TempFolder folder;
    const std::string notConfirmed =
        "The device did not confirm the new firmware. If it does not start normally, run the update again.";
    ASSERT_EQ(setenv("ORVA_EMULATE_UNANSWERED", "6", 1), 0);  // CMDFINISH
    const auto r =
        RunProcess(ORVA_UPDATER_PATH,
                   {"--emulate", "tl8", "--simulated-time", "--yes", "--progress=json", "--log", folder.file("log")},
                   "", {"DISPLAY", "WAYLAND_DISPLAY"});
    unsetenv("ORVA_EMULATE_UNANSWERED");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = Events(r.out);
    ASSERT_FALSE(events.empty());
    const json& last = events.back();
    EXPECT_EQ(last["event"], "result");
    EXPECT_EQ(last["code"], 0);
    EXPECT_EQ(last["result"], 0);
    EXPECT_EQ(last["confirmed"], false);
    EXPECT_EQ(last["text"], "Your K8 Firmware has been successfully updated\n\n" + notConfirmed);
    EXPECT_THAT(r.err, HasSubstr(notConfirmed));  // the terminal's own lines
    std::ifstream log(folder.file("log"));
    std::stringstream logText;
    logText << log.rdbuf();
    EXPECT_THAT(logText.str(), HasSubstr("Timeout waiting for CMDFINISH midi reply: the device did not confirm"));
}

TEST(ProgressJson, ControlCharactersAndOtherBytesInTextsAreEscaped) {
    TempFolder folder;
    std::ifstream in(kBundle + "/OrvaK8.bvu", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string name = "new\nline\x1b[2J\t\x7f\xff.bvu";
    const std::string image = folder.write(name, bytes.str());
    const auto r = RunProcess(ORVA_UPDATER_PATH,
                              {"--emulate", "tl8", "--simulated-time", "--yes", "--progress=json", "--service-image",
                               image, "--log", folder.file("log")},
                              "", {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (char c : r.out) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f && byte < 0x80)) << static_cast<int>(byte);
    }
    const auto events = Events(r.out);
    // Kept as they were, but for the byte that is not UTF-8.
    const size_t question =
        Find(events, 0, "status", "text",
             "Connected Device Firmware Version 2.0.7\n\nUpdate to new\nline\x1b[2J\t\x7f\xef\xbf\xbd.bvu?");
    EXPECT_LT(question, events.size()) << r.out;
    EXPECT_EQ(events.back()["event"], "result");
}

TEST(ProgressJson, AWholeUpdateOfTheProgrammerInOrder) {
    TempFolder folder;
    const std::string program = folder.file("q5-programmer");
    fs::copy_file(Q5_PROGRAMMER_PATH, program);
    fs::copy_file(kBundle + "/OrvaQ5.bvu", folder.file("OrvaQ5.bvu"));
    const auto r = RunProcess(program, {"--yes", "--emulate", "--progress=json"});
    ASSERT_EQ(r.status, 1) << r.err;  // 1: updated
    const auto events = Events(r.out);
    ASSERT_FALSE(events.empty());
    ExpectTimesNeverGoBack(events);

    size_t at = 0;
    for (const auto& [kind, key, value] : std::vector<std::tuple<std::string, const char*, json>>{
             {"search", "text", "ORVA:Q5"},
             {"status", "text", "Initialising Bootloader..."},
             {"status", "text", "Getting Version..."},
             {"connect", "result", 0},
             {"status", "text", "Erasing Firmware..."},
             {"status", "text", "Firmware update in progress..."},
             {"progress", "percent", 100.0},
         }) {
        at = Find(events, at, kind, key, value);
        ASSERT_LT(at, events.size()) << kind << " " << value << " missing or out of order\n" << r.out;
    }
    const json& connect = events[Find(events, 0, "connect")];
    EXPECT_TRUE(connect["device_version"].is_string());
    EXPECT_TRUE(connect["image_version"].is_null());
    Progress(events);

    const json& last = events.back();
    EXPECT_EQ(last["event"], "result");
    EXPECT_EQ(last["code"], 1);
    EXPECT_THAT(last["text"].get<std::string>(), ::testing::StartsWith("Firmware update completed successfully."));
    EXPECT_THAT(r.err, HasSubstr("=== Orva:Q5 Firmware Update (Information) ==="));
}

}  // namespace
}  // namespace orva::test

// The three log line shapes and the bounded line buffer.
#include "Common/Update/Log.h"
#include "platform/Platform.h"
#include "platform/foundation/LogSink.h"

#include <gtest/gtest.h>

#include <string>

using namespace orva::update;

namespace {

// The capturing sink is installed as the platform's log for each test and cleared afterwards, so
// later tests never write to a sink that no longer exists.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { orva::platform::current().log = &sink; }
    void TearDown() override { orva::platform::current().log = nullptr; }
    orva::platform::foundation::CapturingLogSink sink;
};

}  // namespace

TEST_F(LogTest, LineShapes) {
    // `LogError` adds the "ERROR: " prefix and a tab plus "(file:line)". `LogLocation` adds only
    // the location, and `LogMessage` adds neither.
    LogError("Common/Update/Midi", 306, "%s status:0x%X", "send_packet", 10);
    LogMessage("%s Opened %s", "-[Updater openBinFile]", "/images/Q5.bvu");
    LogLocation("Common/Update/Updater", 77, "%s here", "x");
    // A percent sign inside an argument is passed through unchanged rather than read as a format
    // directive.
    LogMessage("%s", "100% sure");
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ERROR: send_packet status:0xA\t(Common/Update/Midi:306)");
    EXPECT_EQ(lines[1], "-[Updater openBinFile] Opened /images/Q5.bvu");
    EXPECT_EQ(lines[2], "x here\t(Common/Update/Updater:77)");
    EXPECT_EQ(lines[3], "100% sure");
}

// The message body is cut to 511 characters before the prefix and location are added, so the
// suffix always survives.
TEST_F(LogTest, LongMessagesAreCutAt511Characters) {
    const std::string longText(2000, 'x');
    LogMessage("%s", longText.c_str());
    LogError("Common/Update/Updater", 113, "%s", longText.c_str());
    LogLocation("Common/Update/Updater", 9, "%s!", longText.c_str());
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(511, 'x'));
    EXPECT_EQ(lines[1], "ERROR: " + std::string(511, 'x') + "\t(Common/Update/Updater:113)");
    EXPECT_EQ(lines[2], std::string(511, 'x') + "\t(Common/Update/Updater:9)");
}

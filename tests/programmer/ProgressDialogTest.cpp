// The state record's progress dialog: creation, the clamped bar, the status
// text changed only when it differs ignoring case, and message pumping.
#include "tests/support/ProgrammerWorld.h"

namespace orva::programmer::test {
namespace {

using Kind = ScriptedUserInterface::Kind;

class ProgressDialog : public ProgrammerTest {
protected:
    // The caption is set before each test, because CreateProgressDialog takes it from the state
    // record.
    void SetUp() override { CopyText(g_State.szTitle, sizeof g_State.szTitle, "Orva:Q5 Firmware Update"); }

    // Status events in order. There is one each time the dialog's text really changed.
    std::vector<std::string> statusChanges() const {
        std::vector<std::string> out;
        for (const auto& e : ui.events()) {
            if (e.kind == Kind::Status) out.push_back(e.text);
        }
        return out;
    }
};

TEST_F(ProgressDialog, IsCreatedFromItsResourceWithTitleRangeAndPositionZero) {
    CreateProgressDialog();
    ASSERT_NE(ui.dialog(), nullptr);
    EXPECT_EQ(ui.lastTemplateId(), 129u);
    EXPECT_EQ(g_State.hProgressDlg, ui.dialog()->handle);
    EXPECT_EQ(ui.dialog()->caption, "Orva:Q5 Firmware Update");
    EXPECT_EQ(ui.dialog()->low, 0);
    EXPECT_EQ(ui.dialog()->high, 100);
    EXPECT_EQ(ui.dialog()->position, 0);
    // Before any SetProgress, the status shows the template's own text.
    EXPECT_EQ(ui.dialog()->status, "Static");

    DestroyProgressDialog();
    EXPECT_EQ(ui.dialog(), nullptr);
    EXPECT_EQ(g_State.hProgressDlg, 0u);
    // A second destroy with no dialog must not fail.
    DestroyProgressDialog();  // nothing left to destroy
    EXPECT_EQ(ui.events().back().kind, Kind::Destroyed);
}

TEST_F(ProgressDialog, ClampsThePositionAndPaintsEveryChange) {
    CreateProgressDialog();
    const struct {
        int position;
        int shown;
    } cases[] = {{0, 0}, {42, 42}, {100, 100}, {101, 100}, {150, 100}};
    for (const auto& c : cases) {
        SetProgress(c.position, "Firmware update in progress...");
        EXPECT_EQ(ui.dialog()->position, c.shown) << c.position;
        // Each SetProgress paints at once, even when the position is unchanged.
        EXPECT_EQ(ui.events().back().kind, Kind::Paint) << "repainted at once";
        EXPECT_EQ(ui.events().back().value, c.shown);
    }
    // The bar never receives a position above 100.
    for (const auto& e : ui.events()) {
        if (e.kind == Kind::Position) {
            EXPECT_LE(e.value, 100);
        }
    }
}

TEST_F(ProgressDialog, ChangesTheStatusTextOnlyWhenItDiffersIgnoringCase) {
    CreateProgressDialog();
    SetProgress(10, "Firmware update in progress...");
    // The same text, and then the same text in upper case, make no new status change.
    SetProgress(11, "Firmware update in progress...");
    SetProgress(12, "FIRMWARE UPDATE IN PROGRESS...");
    EXPECT_EQ(statusChanges(), std::vector<std::string>{"Firmware update in progress..."});
    EXPECT_EQ(ui.dialog()->status, "Firmware update in progress...");
    SetProgress(13, "Erasing Firmware...");
    EXPECT_EQ(statusChanges().back(), "Erasing Firmware...");
    // The stored last status follows each accepted change.
    EXPECT_STREQ(g_State.szLastStatus, "Erasing Firmware...");
}

// szLastStatus survives the dialog's destruction. A recreated dialog therefore treats a case-equal
// text as unchanged and keeps showing "Static".
TEST_F(ProgressDialog, KeepsTheLastStatusAcrossDialogsSoARecreatedOneShowsStatic) {
    CreateProgressDialog();
    SetProgress(10, "Getting Version...");
    DestroyProgressDialog();
    EXPECT_STREQ(g_State.szLastStatus, "Getting Version...");

    CreateProgressDialog();
    SetProgress(10, "getting version...");
    EXPECT_EQ(ui.dialog()->status, "Static");
    SetProgress(10, "Erasing Firmware...");
    EXPECT_EQ(ui.dialog()->status, "Erasing Firmware...");
}

TEST_F(ProgressDialog, SetProgressWithoutADialogDoesNothing) {
    // Without a dialog nothing is drawn, and the last status is not stored.
    SetProgress(50, "Erasing Firmware...");
    EXPECT_TRUE(ui.events().empty());
    EXPECT_STREQ(g_State.szLastStatus, "");
}

TEST_F(ProgressDialog, PumpMessagesTakesEveryWaitingMessage) {
    ui.queueMessages(3);
    PumpMessages();
    EXPECT_EQ(ui.messagesPumped(), 3);
    // The second pump finds the queue empty and takes nothing.
    PumpMessages();  // an empty queue: one look, nothing taken
    EXPECT_EQ(ui.messagesPumped(), 3);
}

}  // namespace
}  // namespace orva::programmer::test

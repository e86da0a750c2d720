// The real Qt window, offscreen: a whole update of the emulated standard device
// through the window's own buttons, with a screenshot of the finished window,
// and the window's pieces that the controller tests cannot see (the fractional
// progress bar, the spinner, the hidden menu item's shortcut, the file dialog).
#include "Common/Update/StandardOutput.h"
#include "mac-app/AppRuntime.h"
#include "mac-app/FrontDriver.h"
#include "mac-app/qt/QtOutlets.h"
#include "mac-app/qt/UpdaterWindow.h"
#include "platform/Platform.h"
#include "platform/foundation/LogSink.h"
#include "tests/support/SimWorld.h"
#include "ui_MainWindow.h"

#include <gtest/gtest.h>

#include <QAbstractProxyModel>
#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace orva::test {
namespace {

// "Finished" and "Reset sent" are not for the test's output.
void quiet(void*, const char*) {}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        update::SetStandardOutputWriter(&quiet, nullptr);
        options.bundle = ORVA_BUNDLE_DIR;
        options.log = folder.file("system.log");
    }
    void TearDown() override { update::SetStandardOutputWriter(nullptr, nullptr); }
    // Starts the services: simulated time, the window's event loop as the main
    // queue, a worker thread that drives simulated time while it waits.
    void startRuntime(bool emulate) {
        if (emulate) options.emulate = "standard";
        app::AppRuntime::Config config;
        config.simulatedTime = true;
        config.mainQueue = &mainQueue;
        std::string error;
        ASSERT_TRUE(runtime.start(options, config, &error)) << error;
    }

    TempFolder folder;
    app::AppOptions options;
    app::qt::QtMainQueue mainQueue;
    app::AppRuntime runtime;
};

TEST_F(WindowTest, WholeUpdateThroughTheWindowsButtons) {
    startRuntime(true);
    app::qt::UpdaterWindow window(nullptr);
    Ui::MainWindow& ui = window.ui();
    window.show();

    EXPECT_EQ(window.window().windowTitle(), "Orva Updater");
    EXPECT_EQ(ui.aboutMenuItem->text(), "About Orva Updater");
    EXPECT_TRUE(ui.browseButton->isHidden());
    EXPECT_TRUE(ui.fileTextField->isHidden());
    EXPECT_TRUE(ui.circularProgressIndicator->isHidden());

    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.connectButton->isEnabled(); }, 30000));
    EXPECT_EQ(ui.deviceLabel->text(), "Found: Orva Q5");
    ui.connectButton->click();

    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.updateButton->isEnabled(); }, 30000));
    EXPECT_EQ(ui.infoLabel->text(), "Connected Device Firmware Version 1.0.3\n\nUpdate to Version 1.0.4?");
    EXPECT_FALSE(ui.connectButton->isEnabled());

    std::set<int> barPositions;
    QObject::connect(ui.progressBar, &QProgressBar::valueChanged, [&](int v) { barPositions.insert(v); });
    ui.updateButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.updateButton->text() == "Close"; }, 120000))
        << ui.infoLabel->text().toStdString();

    EXPECT_EQ(ui.infoLabel->text(), "Your Q5 Firmware has been successfully updated");
    EXPECT_TRUE(ui.updateButton->isEnabled());
    EXPECT_EQ(ui.progressBar->doubleValue(), 100.0);
    EXPECT_EQ(ui.progressBar->text(), "100 %");
    EXPECT_GT(barPositions.size(), 50u) << "the bar did not move step by step";
    EXPECT_TRUE(ui.circularProgressIndicator->isHidden());
    EXPECT_FALSE(ui.circularProgressIndicator->isAnimating());
    EXPECT_TRUE(runtime.emulation()->device().checksumAccepted());
    EXPECT_EQ(app::qt::offMainThreadCalls(), 0);

    const std::string shot = std::string(ORVA_SCREENSHOT_DIR) + "/orva-updater-window.png";
    std::filesystem::remove(shot);
    ASSERT_TRUE(window.window().grab().save(QString::fromStdString(shot), "PNG"));
    const QImage image(QString::fromStdString(shot));
    EXPECT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 200);
}

TEST_F(WindowTest, YesPressesConnectAndUpdateButLeavesCloseToTheUser) {
    startRuntime(true);
    app::DriverOptions yes;
    yes.yes = true;
    app::FrontDriver driver(yes, mainQueue, nullptr);
    app::qt::UpdaterWindow window(&driver);
    bool quitAsked = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quitAsked = true; });
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.ui().updateButton->text() == "Close"; }, 120000));
    EXPECT_EQ(window.ui().infoLabel->text(), "Your Q5 Firmware has been successfully updated");
    QTest::qWait(50);
    EXPECT_TRUE(window.window().isVisible());
    EXPECT_FALSE(quitAsked);
    EXPECT_EQ(driver.exitStatus(window.controller(), false), app::kExitUpdated);
}

// Holds the thread that writes the first log line containing a text there
// until it is opened: an update held in the middle, whatever the clock.
class GateLog final : public platform::foundation::LogSink {
public:
    GateLog(platform::foundation::LogSink* inner, std::string text) : inner_(inner), text_(std::move(text)) {}
    void writeLine(const char* line) override {
        if (inner_ != nullptr) inner_->writeLine(line);
        std::unique_lock<std::mutex> lock(mutex_);
        if (reached_ || std::strstr(line, text_.c_str()) == nullptr) return;
        reached_ = true;
        opened_.wait(lock, [this] { return open_; });
    }
    bool reached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    platform::foundation::LogSink* inner_;
    std::string text_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool reached_ = false;
    bool open_ = false;
};

// Closing the window ends the application at once, also while an update runs:
// the event loop returns without waiting for the engine, and the run counts as
// ended by the user.
TEST_F(WindowTest, ClosingTheWindowDuringAnUpdateEndsTheApplicationAtOnce) {
    startRuntime(true);
    platform::foundation::LogSink* const systemLog = platform::current().log;
    GateLog gate(systemLog, "-[Updater upload] Firmware update in progress: ");
    platform::current().log = &gate;
    app::DriverOptions yes;
    yes.yes = true;
    app::FrontDriver driver(yes, mainQueue, nullptr);
    app::qt::UpdaterWindow window(&driver);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.reached(); }, 120000));

    QTimer::singleShot(0, [&] { window.window().close(); });
    QTimer notEnded;  // the loop would run on if closing did not end it
    QObject::connect(&notEnded, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    notEnded.start(10000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_GT(runtime.workers().active(), 0) << "the update was no longer running";
    EXPECT_EQ(driver.exitStatus(window.controller(), false), app::kExitEndedByUser);

    // The program ends here; the test lets the engine finish without running
    // what it hands to the window.
    gate.open();
    while (runtime.workers().active() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QCoreApplication::removePostedEvents(qApp);
    platform::current().log = systemLog;
}

TEST_F(WindowTest, ProgressBarKeepsFractionalValues) {
    OrvaProgressBar bar;
    bar.setDoubleRange(0.0, 100.0);
    bar.setDoubleValue(99.5);
    EXPECT_EQ(bar.doubleValue(), 99.5);
    EXPECT_EQ(bar.value(), 9950);
    EXPECT_EQ(bar.text(), "99.5 %");
    bar.setDoubleValue(99.001);
    EXPECT_EQ(bar.value(), 9900);
    EXPECT_EQ(bar.text(), "99.001 %");
    bar.setDoubleValue(12.25);
    EXPECT_EQ(bar.value(), 1225);
}

TEST_F(WindowTest, SpinnerTurnsOnlyWhileTheEngineAsksAndTheHiddenItemKeepsItsShortcut) {
    startRuntime(false);
    app::qt::UpdaterWindow window(nullptr);
    Ui::MainWindow& ui = window.ui();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.window()));

    // The hidden item is in no menu any more, but the window still has it.
    for (QObject* owner : ui.serviceModeHidden->associatedObjects()) {
        EXPECT_EQ(qobject_cast<QMenu*>(owner), nullptr);
    }
    EXPECT_TRUE(window.window().actions().contains(ui.serviceModeHidden));
    EXPECT_FALSE(ui.serviceModeHidden->shortcut().isEmpty());

    // Its shortcut switches service mode on.
    window.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window.window()));
    QTest::keySequence(&window.window(), ui.serviceModeHidden->shortcut());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.controller().bSeviceMode(); }, 5000));
    EXPECT_FALSE(ui.browseButton->isHidden());
    EXPECT_EQ(ui.serviceModeMenuItem->text(), "Normal Mode");

    // The engine's wait indicator requests, as they reach the window.
    window.controller().showWaitIndicator(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.circularProgressIndicator->isAnimating(); }, 5000));
    EXPECT_FALSE(ui.circularProgressIndicator->isHidden());
    window.controller().showWaitIndicator(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.circularProgressIndicator->isAnimating(); }, 5000));
    EXPECT_TRUE(ui.circularProgressIndicator->isHidden());
}

TEST_F(WindowTest, FileDialogDisablesWhatCannotBeChosen) {
    startRuntime(false);
    app::qt::UpdaterWindow window(nullptr);
    window.show();
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(folder.path()) / "images";
    fs::create_directories(dir);
    folder.write("images/image.BVU", std::string("x"));
    folder.write("images/notes.txt", std::string("x"));
    fs::create_directories(dir / "Tool.app");
    fs::create_directories(dir / "folder");

    std::map<std::string, bool> enabled;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            ADD_FAILURE() << "no file dialog";
            if (QApplication::activeModalWidget()) QApplication::activeModalWidget()->close();
            return;
        }
        dialog->setDirectory(QString::fromStdString(dir.string()));
        auto* proxy = dialog->proxyModel();
        auto* files = proxy ? qobject_cast<QFileSystemModel*>(proxy->sourceModel()) : nullptr;
        if (files == nullptr) {
            ADD_FAILURE() << "the dialog lists no files through a proxy";
            dialog->reject();
            return;
        }
        const QModelIndex root = proxy->mapFromSource(files->index(QString::fromStdString(dir.string())));
        EXPECT_TRUE(QTest::qWaitFor([&] { return proxy->rowCount(root) == 4; }, 10000));
        for (int row = 0; row < proxy->rowCount(root); ++row) {
            const QModelIndex index = proxy->index(row, 0, root);
            enabled[index.data().toString().toStdString()] = proxy->flags(index).testFlag(Qt::ItemIsEnabled);
        }
        // A name typed in is held to the same rule; the image can be chosen.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (name == nullptr) {
            ADD_FAILURE() << "no file name field";
            dialog->reject();
            return;
        }
        name->setText("notes.txt");
        static_cast<QDialog*>(dialog)->accept();  // as the dialog's Open button does
        EXPECT_TRUE(dialog->isVisible());
        name->setText("image.BVU");
        static_cast<QDialog*>(dialog)->accept();
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the image could not be chosen: " << dialog->selectedFiles().join(",").toStdString();
            dialog->reject();
        }
    });
    window.controller().browseAction();  // what the browse button sends

    EXPECT_EQ(enabled, (std::map<std::string, bool>{
                           {"image.BVU", true}, {"notes.txt", false}, {"Tool.app", false}, {"folder", true}}));
    EXPECT_EQ(window.controller().updater()->customBinPath(), (dir / "image.BVU").string());
    EXPECT_EQ(window.ui().fileTextField->text(), "image.BVU");
}

// The window and its About box carry the icon that the installation puts into
// the desktop's icon theme; a screenshot shows the window beside its About box,
// which draws that icon. ORVA_ICON_THEMES points the test at another set of
// themes, such as an installed system's /usr/share/icons.
TEST_F(WindowTest, WindowAndAboutBoxCarryTheInstalledIcon) {
    startRuntime(false);
    const char* themes = std::getenv("ORVA_ICON_THEMES");
    const QString themesDir =
        QString::fromLocal8Bit(themes != nullptr && *themes != '\0' ? themes : ORVA_ICON_THEMES_DIR);
    // The files as the desktop's icon theme finds them.
    auto installed = [&](int size) {
        return QImage(QStringLiteral("%1/hicolor/%2x%2/apps/orva-updater.png").arg(themesDir).arg(size))
            .convertToFormat(QImage::Format_ARGB32);
    };
    auto pixels = [](const QIcon& icon, int size) {
        return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    for (const int size : {32, 64, 128, 256}) {
        ASSERT_FALSE(installed(size).isNull()) << "no " << size << " pixel icon in " << themesDir.toStdString();
    }

    app::qt::UpdaterWindow window(nullptr);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.window()));
    for (const int size : {32, 64, 128, 256}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(pixels(window.window().windowIcon(), size), installed(size));
    }

    QImage about;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            ADD_FAILURE() << "no About box";
            if (QApplication::activeModalWidget()) QApplication::activeModalWidget()->close();
            return;
        }
        const QImage shown = box->iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_FALSE(shown.isNull());
        EXPECT_EQ(shown, installed(shown.width()));
        about = box->grab().toImage();
        box->accept();
    });
    window.ui().aboutMenuItem->trigger();
    ASSERT_FALSE(about.isNull());

    const QImage shot = window.window().grab().toImage();
    QImage both(shot.width() + about.width(), std::max(shot.height(), about.height()), QImage::Format_ARGB32);
    both.fill(Qt::white);
    QPainter painter(&both);
    painter.drawImage(0, 0, shot);
    painter.drawImage(shot.width(), 0, about);
    painter.end();
    const std::string path = std::string(ORVA_SCREENSHOT_DIR) + "/orva-updater-window-and-icon.png";
    std::filesystem::remove(path);
    ASSERT_TRUE(both.save(QString::fromStdString(path), "PNG"));
}

}  // namespace
}  // namespace orva::test

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

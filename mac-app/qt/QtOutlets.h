#pragma once
// The controller's outlets bound to the widgets of the main window, the open
// panel on a file dialog, and the main queue on the Qt event loop.
#include "mac-app/Outlets.h"
#include "platform/dispatch/TaskQueue.h"

#include "mac-app/qt/OrvaProgressBar.h"
#include "mac-app/qt/SpinnerWidget.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QStringList>

namespace orva::app::qt {

// Every control is touched on the main thread only. A call from another thread
// is counted (and reported with a warning) so that tests can prove it never happens.
int offMainThreadCalls();

// A label (QLabel) or an editable field (QLineEdit).
class QtTextField final : public TextField {
public:
    explicit QtTextField(QLabel* label);
    explicit QtTextField(QLineEdit* edit);
    void setStringValue(const std::string& text) override;
    std::string stringValue() const override;
    void setTextColor(TextColor color) override;
    void setEnabled(bool yes) override;
    void setHidden(bool yes) override;

private:
    QPointer<QWidget> widget_;
    QLabel* label_ = nullptr;
    QLineEdit* edit_ = nullptr;
};

class QtButton final : public Button {
public:
    explicit QtButton(QPushButton* button) : button_(button) {}
    void setTitle(const std::string& title) override;
    void setEnabled(bool yes) override;
    void setHidden(bool yes) override;

private:
    QPointer<QPushButton> button_;
};

class QtProgressBar final : public ProgressIndicator {
public:
    explicit QtProgressBar(OrvaProgressBar* bar) : bar_(bar) {}
    void setIndeterminate(bool yes) override;
    void setMinValue(double value) override;
    void setMaxValue(double value) override;
    void setDoubleValue(double value) override;
    void setHidden(bool yes) override;
    // A determinate bar has no animation of its own.
    void startAnimation() override {}
    void stopAnimation() override {}

private:
    QPointer<OrvaProgressBar> bar_;
    double min_ = 0.0;
    double max_ = 100.0;
};

class QtSpinner final : public ProgressIndicator {
public:
    explicit QtSpinner(SpinnerWidget* spinner) : spinner_(spinner) {}
    void setIndeterminate(bool) override {}
    void setMinValue(double) override {}
    void setMaxValue(double) override {}
    void setDoubleValue(double) override {}
    void setHidden(bool yes) override;
    void startAnimation() override;
    void stopAnimation() override;

private:
    QPointer<SpinnerWidget> spinner_;
};

class QtMenuItem final : public MenuItem {
public:
    QtMenuItem(QAction* action, QMainWindow* window) : action_(action), window_(window) {}
    void setTitle(const std::string& title) override;
    void setHidden(bool yes) override;
    // Takes the item out of its menus and keeps it on the window, so that it
    // shows nothing and takes no room while its shortcut still works.
    void setEmptyView() override;

private:
    QPointer<QAction> action_;
    QPointer<QMainWindow> window_;
};

class QtWindow final : public Window {
public:
    explicit QtWindow(QMainWindow* window) : window_(window) {}
    void setTitle(const std::string& title) override;

private:
    QPointer<QMainWindow> window_;
};

// A modal file dialog. Entries that the delegate does not enable are shown
// disabled and cannot be chosen, also not by typing their name.
class QtOpenPanel final : public OpenPanel {
public:
    explicit QtOpenPanel(QWidget* parent) : parent_(parent) {}
    void setCanChooseFiles(bool yes) override { canChooseFiles_ = yes; }
    void setCanChooseDirectories(bool yes) override { canChooseDirectories_ = yes; }
    void setAllowsMultipleSelection(bool yes) override { multiple_ = yes; }
    void setDelegate(OpenPanelDelegate* delegate) override { delegate_ = delegate; }
    Response runModal() override;
    std::vector<std::string> URLs() const override;
    ResourceQuery isDirectory(const std::string& path) override;
    ResourceQuery isPackage(const std::string& path) override;

    // Asks the delegate; true without one.
    bool shouldEnable(const QString& path);

private:
    QPointer<QWidget> parent_;
    bool canChooseFiles_ = true;
    bool canChooseDirectories_ = false;
    bool multiple_ = false;
    OpenPanelDelegate* delegate_ = nullptr;
    QStringList chosen_;
};

// The application: quits the event loop and makes file dialogs over the window.
class QtApplication final : public Application {
public:
    explicit QtApplication(QWidget* window) : window_(window) {}
    void terminate() override;
    std::unique_ptr<OpenPanel> openPanel() override;

private:
    QPointer<QWidget> window_;
};

// The main queue: each task becomes one queued call on the application object,
// run by the event loop on the main thread, in the order queued.
class QtMainQueue final : public platform::TaskQueue {
public:
    void async(std::function<void()> task) override;
};

}  // namespace orva::app::qt

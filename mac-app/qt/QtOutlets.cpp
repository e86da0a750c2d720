/*
 * Backs the controller's outlet interfaces with Qt widgets, actions and a file dialog. Every
 * outlet call first checks that it runs on the application's main thread; off it, the call does
 * nothing, a counter rises, a warning is logged and stringValue returns an empty string. Most
 * outlets also do nothing when their widget pointer is null. The open panel runs Qt's own file
 * dialog, whose proxy model and accept step both ask the panel's delegate whether a path may be
 * chosen. The main queue posts tasks to the application object, so they run from its event loop.
 */
#include "mac-app/qt/QtOutlets.h"

#include "mac-app/FileResources.h"
#include "mac-app/qt/OrvaProgressBar.h"
#include "mac-app/qt/SpinnerWidget.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QThread>

#include <atomic>

namespace orva::app::qt {

namespace {

// The number of outlet calls refused for coming from another thread, read by offMainThreadCalls.
std::atomic<int> gOffMainThread{0};

// The byte length is passed, so text holding NUL characters is converted whole.
QString toQ(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// True on the main thread; otherwise counts and warns.
bool onMainThread() {
    // Before a QCoreApplication exists there is no main thread to compare with, so every call
    // counts as off it.
    const QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread()) return true;
    gOffMainThread.fetch_add(1);
    qWarning("orva-updater: a control was touched off the main thread");
    return false;
}

}  // namespace

int offMainThreadCalls() { return gOffMainThread.load(); }

// ---- Text fields ------------------------------------------------------------

QtTextField::QtTextField(QLabel* label) : widget_(label), label_(label) {}
// widget_ holds the same widget as edit_ here and as label_ in the label constructor, for calls
// that need only QWidget.
QtTextField::QtTextField(QLineEdit* edit) : widget_(edit), edit_(edit) {}

void QtTextField::setStringValue(const std::string& text) {
    if (!onMainThread()) return;
    if (!widget_) return;
    if (label_) label_->setText(toQ(text));
    if (edit_) edit_->setText(toQ(text));
}

std::string QtTextField::stringValue() const {
    if (!onMainThread()) return {};
    if (!widget_) return {};
    // Without a label the text comes from the line edit.
    return (label_ ? label_->text() : edit_->text()).toStdString();
}

void QtTextField::setTextColor(TextColor color) {
    if (!onMainThread()) return;
    if (!widget_) return;
    // Labels draw with WindowText and line edits with Text; both roles are set in the active and
    // inactive groups, so the colour holds whether or not the window has focus.
    QPalette palette = widget_->palette();
    const QColor value = color == TextColor::Red ? QColor(Qt::red) : QColor(Qt::black);
    palette.setColor(QPalette::Active, QPalette::WindowText, value);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, value);
    palette.setColor(QPalette::Active, QPalette::Text, value);
    palette.setColor(QPalette::Inactive, QPalette::Text, value);
    widget_->setPalette(palette);
}

void QtTextField::setEnabled(bool yes) {
    if (!onMainThread()) return;
    if (widget_) widget_->setEnabled(yes);
}
void QtTextField::setHidden(bool yes) {
    if (!onMainThread()) return;
    if (widget_) widget_->setHidden(yes);
}

// ---- Buttons ------------------------------------------------------------------

void QtButton::setTitle(const std::string& title) {
    if (!onMainThread()) return;
    if (button_) button_->setText(toQ(title));
}
void QtButton::setEnabled(bool yes) {
    if (!onMainThread()) return;
    if (button_) button_->setEnabled(yes);
}
void QtButton::setHidden(bool yes) {
    if (!onMainThread()) return;
    if (button_) button_->setHidden(yes);
}

// ---- Progress -----------------------------------------------------------------

void QtProgressBar::setIndeterminate(bool yes) {
    if (!onMainThread()) return;
    if (!bar_) return;
    if (yes) {
        bar_->setRange(0, 0);  // a busy bar
    } else {
        // Leaving busy mode restores the kSteps range, and setDoubleRange recomputes the position
        // from the stored value.
        bar_->setRange(0, OrvaProgressBar::kSteps);
        bar_->setDoubleRange(min_, max_);
    }
}
void QtProgressBar::setMinValue(double value) {
    if (!onMainThread()) return;
    // The bounds are kept here too, so setIndeterminate(false) can reapply them after a busy
    // period.
    min_ = value;
    if (bar_) bar_->setDoubleRange(min_, max_);
}
void QtProgressBar::setMaxValue(double value) {
    if (!onMainThread()) return;
    max_ = value;
    if (bar_) bar_->setDoubleRange(min_, max_);
}
void QtProgressBar::setDoubleValue(double value) {
    if (!onMainThread()) return;
    if (bar_) bar_->setDoubleValue(value);
}
void QtProgressBar::setHidden(bool yes) {
    if (!onMainThread()) return;
    if (bar_) bar_->setHidden(yes);
}

void QtSpinner::setHidden(bool yes) {
    if (!onMainThread()) return;
    if (spinner_) spinner_->setHidden(yes);
}
void QtSpinner::startAnimation() {
    if (!onMainThread()) return;
    if (spinner_) spinner_->startAnimation();
}
void QtSpinner::stopAnimation() {
    if (!onMainThread()) return;
    if (spinner_) spinner_->stopAnimation();
}

// ---- Menu items and window ----------------------------------------------------

void QtMenuItem::setTitle(const std::string& title) {
    if (!onMainThread()) return;
    if (action_) action_->setText(toQ(title));
}
void QtMenuItem::setHidden(bool yes) {
    if (!onMainThread()) return;
    // Hiding the action hides it in every menu it belongs to.
    if (action_) action_->setVisible(!yes);
}

void QtMenuItem::setEmptyView() {
    if (!onMainThread()) return;
    if (!action_) return;
    // The action is taken out of every menu and added to the window, so it is drawn nowhere while
    // its shortcut still fires when the window is active.
    for (QObject* owner : action_->associatedObjects()) {
        if (auto* menu = qobject_cast<QMenu*>(owner)) menu->removeAction(action_);
    }
    if (window_) window_->addAction(action_);
}

void QtWindow::setTitle(const std::string& title) {
    if (!onMainThread()) return;
    if (window_) window_->setWindowTitle(toQ(title));
}

// ---- Open panel ---------------------------------------------------------------

namespace {

// Marks the entries that the panel's delegate does not enable as disabled.
class EnableFilter final : public QIdentityProxyModel {
public:
    EnableFilter(QtOpenPanel& panel, QObject* parent) : QIdentityProxyModel(parent), panel_(panel) {}

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        // Invalid indexes, or a source model that is not a QFileSystemModel, keep the source
        // flags.
        if (files == nullptr || !index.isValid()) return flags;
        if (!panel_.shouldEnable(files->filePath(mapToSource(index)))) {
            flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
        return flags;
    }

private:
    QtOpenPanel& panel_;
};

class ChooserDialog final : public QFileDialog {
public:
    ChooserDialog(QWidget* parent, QtOpenPanel& panel) : QFileDialog(parent), panel_(panel) {}

    void accept() override {
        // A name typed into the dialog is held to the same rule as a click.
        for (const QString& path : selectedFiles()) {
            if (QFileInfo(path).isDir()) continue;  // the dialog opens folders itself
            // One rejected path keeps the dialog open and nothing is chosen.
            if (!panel_.shouldEnable(path)) return;
        }
        QFileDialog::accept();
    }

private:
    QtOpenPanel& panel_;
};

}  // namespace

bool QtOpenPanel::shouldEnable(const QString& path) {
    // With no delegate every entry is enabled.
    return delegate_ == nullptr || delegate_->panelShouldEnableURL(*this, path.toStdString());
}

OpenPanel::Response QtOpenPanel::runModal() {
    ChooserDialog dialog(parent_, *this);
    // The proxy model and the accept override act only in Qt's own dialog, not in a native one.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // Files win: with both files and folders allowed only files can be chosen, and with neither
    // the dialog keeps its default mode.
    if (canChooseFiles_) {
        dialog.setFileMode(multiple_ ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    } else if (canChooseDirectories_) {
        dialog.setFileMode(QFileDialog::Directory);
    }
    dialog.setProxyModel(new EnableFilter(*this, &dialog));
    // Cleared first, so a cancelled run leaves URLs empty.
    chosen_.clear();
    if (dialog.exec() != QDialog::Accepted) return Response::Cancel;
    chosen_ = dialog.selectedFiles();
    return Response::OK;
}

std::vector<std::string> QtOpenPanel::URLs() const {
    std::vector<std::string> paths;
    for (const QString& path : chosen_) paths.push_back(path.toStdString());
    return paths;
}

ResourceQuery QtOpenPanel::isDirectory(const std::string& path) { return fileIsDirectory(path); }
ResourceQuery QtOpenPanel::isPackage(const std::string& path) { return fileIsPackage(path); }

// ---- Application and main queue ----------------------------------------------

void QtApplication::terminate() { QCoreApplication::quit(); }

std::unique_ptr<OpenPanel> QtApplication::openPanel() { return std::make_unique<QtOpenPanel>(window_); }

void QtMainQueue::async(std::function<void()> task) {
    // The task always runs later, from the event loop of the application object's thread, never
    // inside this call, even when called on the main thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

}  // namespace orva::app::qt

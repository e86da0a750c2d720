#pragma once
// The updater's window as the main interface file describes it: the window with
// its controls and menus, the application delegate and the window controller
// with its outlets bound to the widgets and its actions to their signals.
#include "mac-app/AppDelegate.h"
#include "mac-app/FrontDriver.h"
#include "mac-app/OrvaUpdateController.h"
#include "mac-app/qt/QtOutlets.h"

#include <memory>

class QMainWindow;
namespace Ui {
class MainWindow;
}

namespace orva::app::qt {

class UpdaterWindow {
public:
    // driver may be null: the user presses every button.
    explicit UpdaterWindow(FrontDriver* driver);
    ~UpdaterWindow();
    UpdaterWindow(const UpdaterWindow&) = delete;
    UpdaterWindow& operator=(const UpdaterWindow&) = delete;

    // Shows the window and wakes the controller (its start-up sequence).
    void show();

    QMainWindow& window() { return *window_; }
    Ui::MainWindow& ui() { return *ui_; }
    OrvaUpdateController& controller() { return *controller_; }
    AppDelegate& appDelegate() { return appDelegate_; }

private:
    std::unique_ptr<QMainWindow> window_;
    std::unique_ptr<Ui::MainWindow> ui_;
    std::unique_ptr<QtTextField> deviceLabel_;
    std::unique_ptr<QtTextField> infoLabel_;
    std::unique_ptr<QtTextField> fileTextField_;
    std::unique_ptr<QtButton> connectButton_;
    std::unique_ptr<QtButton> updateButton_;
    std::unique_ptr<QtButton> browseButton_;
    std::unique_ptr<QtWindow> windowOutlet_;
    std::unique_ptr<QtMenuItem> aboutMenuItem_;
    std::unique_ptr<QtMenuItem> serviceModeHidden_;
    std::unique_ptr<QtMenuItem> serviceModeMenuItem_;
    std::unique_ptr<QtProgressBar> progressBar_;
    std::unique_ptr<QtSpinner> circularProgressIndicator_;
    std::unique_ptr<QtApplication> application_;
    AppDelegate appDelegate_;
    std::shared_ptr<OrvaUpdateController> controller_;
};

}  // namespace orva::app::qt

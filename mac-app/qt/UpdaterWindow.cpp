/*
 * Builds the main window from the generated form, wraps each widget in an outlet adapter owned
 * here, and gives a shared controller plain pointers to those adapters. Widget signals are
 * connected to the controller's actions, and a driver, if given, is attached to the controller,
 * the three buttons and the application. show must be called after construction to run the
 * controller's start-up. The destructor clears every outlet on the controller, because the
 * controller is shared and can be reached after the adapters are gone.
 */
#include "mac-app/qt/UpdaterWindow.h"

#include "mac-app/qt/AppIcon.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>

namespace orva::app::qt {

UpdaterWindow::UpdaterWindow(FrontDriver* driver)
    : window_(std::make_unique<QMainWindow>()), ui_(std::make_unique<Ui::MainWindow>()) {
    // Must run first: it creates the widgets whose ui_ pointers the adapters below wrap.
    ui_->setupUi(window_.get());
    window_->setWindowIcon(appIcon());

    deviceLabel_ = std::make_unique<QtTextField>(ui_->deviceLabel);
    infoLabel_ = std::make_unique<QtTextField>(ui_->infoLabel);
    fileTextField_ = std::make_unique<QtTextField>(ui_->fileTextField);
    connectButton_ = std::make_unique<QtButton>(ui_->connectButton);
    updateButton_ = std::make_unique<QtButton>(ui_->updateButton);
    browseButton_ = std::make_unique<QtButton>(ui_->browseButton);
    windowOutlet_ = std::make_unique<QtWindow>(window_.get());
    aboutMenuItem_ = std::make_unique<QtMenuItem>(ui_->aboutMenuItem, window_.get());
    serviceModeHidden_ = std::make_unique<QtMenuItem>(ui_->serviceModeHidden, window_.get());
    serviceModeMenuItem_ = std::make_unique<QtMenuItem>(ui_->serviceModeMenuItem, window_.get());
    progressBar_ = std::make_unique<QtProgressBar>(ui_->progressBar);
    circularProgressIndicator_ = std::make_unique<QtSpinner>(ui_->circularProgressIndicator);
    application_ = std::make_unique<QtApplication>(window_.get());
    appDelegate_.window = windowOutlet_.get();

    controller_ = std::make_shared<OrvaUpdateController>();
    OrvaUpdateController& c = *controller_;
    c.deviceLabel = deviceLabel_.get();
    c.infoLabel = infoLabel_.get();
    c.fileTextField = fileTextField_.get();
    c.connectButton = connectButton_.get();
    c.updateButton = updateButton_.get();
    c.browseButton = browseButton_.get();
    c.window = windowOutlet_.get();
    c.aboutMenuItem = aboutMenuItem_.get();
    c.serviceModeHidden = serviceModeHidden_.get();
    c.serviceModeMenuItem = serviceModeMenuItem_.get();
    c.progressBar = progressBar_.get();
    c.circularProgressIndicator = circularProgressIndicator_.get();
    c.application = application_.get();
    // Attached only after every outlet is set, so the driver sees a fully wired controller.
    if (driver) driver->attach(c, *connectButton_, *updateButton_, *browseButton_, *application_);

    // Actions. The controller lives as long as the window.
    OrvaUpdateController* target = controller_.get();
    QObject::connect(ui_->connectButton, &QPushButton::clicked, window_.get(), [target] { target->connectAction(); });
    QObject::connect(ui_->updateButton, &QPushButton::clicked, window_.get(), [target] { target->updateAction(); });
    QObject::connect(ui_->browseButton, &QPushButton::clicked, window_.get(), [target] { target->browseAction(); });
    QObject::connect(ui_->serviceModeMenuItem, &QAction::triggered, window_.get(),
                     [target] { target->serviceModeClicked(); });
    // The hidden item and the visible menu item both lead to the same action.
    QObject::connect(ui_->serviceModeHidden, &QAction::triggered, window_.get(),
                     [target] { target->serviceModeClicked(); });
    QObject::connect(ui_->quitMenuItem, &QAction::triggered, window_.get(), [] { QCoreApplication::quit(); });
    QMainWindow* mainWindow = window_.get();
    // The about box repeats the window title as its heading and as the first line of its text.
    QObject::connect(ui_->aboutMenuItem, &QAction::triggered, window_.get(), [mainWindow] {
        QMessageBox::about(mainWindow, mainWindow->windowTitle(),
                           mainWindow->windowTitle() + QStringLiteral("\n\nFirmware updater for Orva controllers."));
    });

    // Whether closing the window ends the event loop follows the application delegate's answer.
    QApplication::setQuitOnLastWindowClosed(appDelegate_.applicationShouldTerminateAfterLastWindowClosed());
}

UpdaterWindow::~UpdaterWindow() {
    // Tasks still queued for the controller find no controls any more.
    OrvaUpdateController& c = *controller_;
    // Chained assignment sets each named outlet to null.
    c.deviceLabel = c.infoLabel = c.fileTextField = nullptr;
    c.connectButton = c.updateButton = c.browseButton = nullptr;
    c.window = nullptr;
    c.aboutMenuItem = c.serviceModeHidden = c.serviceModeMenuItem = nullptr;
    c.progressBar = c.circularProgressIndicator = nullptr;
    c.application = nullptr;
}

void UpdaterWindow::show() {
    window_->show();
    // Runs after the window is shown, so the controller's start-up acts on a visible window.
    controller_->awakeFromNib();
}

}  // namespace orva::app::qt

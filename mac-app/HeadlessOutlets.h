#pragma once
// Headless controls: each keeps its current state and writes every change, in
// order, into one journal shared by the whole window, as "outlet.change=value".
// The controller tests read both; nothing is drawn.
#include "mac-app/Outlets.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace orva::app {

class Journal {
public:
    void add(std::string entry) { entries_.push_back(std::move(entry)); }
    void clear() { entries_.clear(); }
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

const char* colorName(TextColor color);

class HeadlessTextField final : public TextField {
public:
    HeadlessTextField(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
    void setStringValue(const std::string& text) override;
    std::string stringValue() const override { return text; }
    void setTextColor(TextColor color) override;
    void setEnabled(bool yes) override;
    void setHidden(bool yes) override;

    std::string text;
    TextColor color = TextColor::Black;
    bool enabled = true;
    bool hidden = false;

private:
    std::string name_;
    Journal& journal_;
};

class HeadlessButton final : public Button {
public:
    HeadlessButton(std::string name, Journal& journal, std::string initialTitle)
        : title(std::move(initialTitle)), name_(std::move(name)), journal_(journal) {}
    void setTitle(const std::string& text) override;
    void setEnabled(bool yes) override;
    void setHidden(bool yes) override;

    std::string title;
    bool enabled = true;
    bool hidden = false;

private:
    std::string name_;
    Journal& journal_;
};

class HeadlessProgressIndicator final : public ProgressIndicator {
public:
    HeadlessProgressIndicator(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
    void setIndeterminate(bool yes) override;
    void setMinValue(double v) override;
    void setMaxValue(double v) override;
    void setDoubleValue(double v) override;
    void setHidden(bool yes) override;
    void startAnimation() override;
    void stopAnimation() override;

    bool indeterminate = true;
    double minValue = 0.0;
    double maxValue = 100.0;
    double value = 0.0;
    bool hidden = false;
    bool animating = false;
    std::vector<double> values;  // every value set, in order

private:
    std::string name_;
    Journal& journal_;
};

class HeadlessMenuItem final : public MenuItem {
public:
    HeadlessMenuItem(std::string name, Journal& journal, std::string initialTitle)
        : title(std::move(initialTitle)), name_(std::move(name)), journal_(journal) {}
    void setTitle(const std::string& text) override;
    void setHidden(bool yes) override;
    void setEmptyView() override;

    std::string title;
    bool hidden = false;
    bool emptyView = false;

private:
    std::string name_;
    Journal& journal_;
};

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(Journal& journal, std::string initialTitle) : title(std::move(initialTitle)), journal_(journal) {}
    void setTitle(const std::string& text) override;

    std::string title;

private:
    Journal& journal_;
};

// A panel that answers from a script: the response, the chosen paths, and the
// resource values of the paths it is asked about (unknown paths: the query fails).
class HeadlessOpenPanel final : public OpenPanel {
public:
    struct Entry {
        ResourceQuery isDirectory = ResourceQuery::No;
        ResourceQuery isPackage = ResourceQuery::No;
    };

    void setCanChooseFiles(bool yes) override { canChooseFiles = yes; }
    void setCanChooseDirectories(bool yes) override { canChooseDirectories = yes; }
    void setAllowsMultipleSelection(bool yes) override { allowsMultipleSelection = yes; }
    void setDelegate(OpenPanelDelegate* d) override { delegate = d; }
    Response runModal() override {
        ++runs;
        return response;
    }
    std::vector<std::string> URLs() const override { return urls; }
    ResourceQuery isDirectory(const std::string& path) override;
    ResourceQuery isPackage(const std::string& path) override;

    Response response = Response::Cancel;
    std::vector<std::string> urls;
    std::map<std::string, Entry> entries;

    bool canChooseFiles = false;
    bool canChooseDirectories = true;
    bool allowsMultipleSelection = true;
    OpenPanelDelegate* delegate = nullptr;
    int runs = 0;
};

// The application: counts terminate requests and hands out scripted panels.
class HeadlessApplication final : public Application {
public:
    void terminate() override { ++terminateCount; }
    std::unique_ptr<OpenPanel> openPanel() override;

    // Scripts the next panel that openPanel() hands out; the application keeps
    // it, so a test can look at it afterwards. Without a script a panel is
    // cancelled.
    HeadlessOpenPanel& scriptPanel();

    std::deque<std::unique_ptr<HeadlessOpenPanel>> scripted;  // not yet handed out
    std::vector<std::unique_ptr<HeadlessOpenPanel>> used;     // handed out, in order
    int terminateCount = 0;
};

// The whole window of headless controls, with the titles that the interface
// file gives them.
struct HeadlessWindowControls {
    Journal journal;
    HeadlessTextField deviceLabel{"deviceLabel", journal};
    HeadlessTextField infoLabel{"infoLabel", journal};
    HeadlessTextField fileTextField{"fileTextField", journal};
    HeadlessButton connectButton{"connectButton", journal, "Connect"};
    HeadlessButton updateButton{"updateButton", journal, "Update"};
    HeadlessButton browseButton{"browseButton", journal, "Browse..."};
    HeadlessWindow window{journal, "Orva Updater"};
    HeadlessMenuItem aboutMenuItem{"aboutMenuItem", journal, "About"};
    HeadlessMenuItem serviceModeHidden{"serviceModeHidden", journal, "Service Mode"};
    HeadlessMenuItem serviceModeMenuItem{"serviceModeMenuItem", journal, "Service Mode"};
    HeadlessProgressIndicator progressBar{"progressBar", journal};
    HeadlessProgressIndicator circularProgressIndicator{"circularProgressIndicator", journal};
};

}  // namespace orva::app

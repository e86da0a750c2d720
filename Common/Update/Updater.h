#pragma once
// The update engine of orva-updater: one Updater holds one update cycle. It reads
// the configuration "orva.plist", finds the one device to update, checks its
// driver, opens the image file, puts the device into its bootloader, uploads the
// image and waits for the device to come back. Every outcome goes to one delegate
// (iUpdate); the engine never touches the user interface and never changes thread
// to report.
#include "Common/Update/protocol/Protocol.h"
#include "Common/Update/results/OrvaResult.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orva::update {

// The delegate protocol. Strings are nullable C strings (nullptr = nil) that live
// for the length of the call. A delegate that lacks a method answers false from
// implements() for it; the engine then drops that report.
class iUpdate {
public:
    enum class Method {
        searchEnded,        // searchEnded:withResult:
        connectedVersion,   // connectedVersion:upgradeVersion:withResult:
        uploadMessage,      // uploadMessage:
        uploadProgress,     // uploadProgress:
        uploadFinished,     // uploadFinished:withResult:
        showWaitIndicator,  // showWaitIndicator:
    };
    virtual ~iUpdate() = default;
    virtual bool implements(Method method) const {
        (void)method;
        return true;
    }

    // End of a search: expectedName with 0 or 10, the failure text with 11, nil with 1 and 2.
    virtual void searchEnded(const char* text, OrvaResult result) = 0;
    // End of a connection attempt: the device's and the image's versions on
    // success, nil and nil on failure.
    virtual void connectedVersion(const char* deviceVersion, const char* upgradeVersion, OrvaResult result) = 0;
    virtual void uploadMessage(const char* message) = 0;
    virtual void uploadProgress(double percentage) = 0;
    virtual void uploadFinished(const char* message, OrvaResult result) = 0;
    virtual void showWaitIndicator(bool show) = 0;
};

// A string property whose every read and write is indivisible. Reads return copies.
class AtomicString {
public:
    AtomicString() = default;
    explicit AtomicString(const char* initial) { set(initial); }
    std::optional<std::string> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    // nullptr stores nil.
    void set(const char* value) {
        std::optional<std::string> v;
        if (value != nullptr) v.emplace(value);
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(v);
    }
    void set(const std::optional<std::string>& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = value;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

class Updater {
public:
    // Source label of the engine's error lines.
    static constexpr const char* kLogLabel = "Common/Update/Updater";
    // Each bootloader exchange: tries, and the wait for each reply.
    static constexpr uint32_t kReplyTimeoutMs = 3000;
    static constexpr int kTries = 5;
    // The sequences' fixed delays: a pause after each checksum fill step, and
    // the 1 ms steps after the standard reset and after the TL8 reset.
    static constexpr int32_t kChecksumStepSleepMs = 50;
    static constexpr int kResetWaitSteps = 3000;
    static constexpr int kFinishingSteps = 1000;

    Updater();
    ~Updater();  // closes the image stream if it is still open
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void initialiseProperties();

    // ---- Life cycle and MIDI ------------------------------------------------
    void start();  // startMIDIClient, result ignored
    bool startMIDIClient();
    void stopMIDIClient();
    bool startMidiIOWithUniqueID();  // opens the port pair to mUniqueID; 12 to the delegate on failure
    void stopMidiIO();
    bool shutdown();  // always true

    // ---- Configuration ------------------------------------------------------
    std::optional<std::string> appTitle();                  // "AppTitle" of orva.plist, or nil
    std::string model() const;                              // mModel, or "Orva"
    std::optional<std::string> getUpgradeFileName() const;  // binPath

    // ---- Delegate reports ---------------------------------------------------
    void callDelegateShowWaitIndicator(bool show);
    void callDelegateUploadMessage(const char* message);
    void callDelegateUploadProgress(double percentage);
    void callDelegateUploadFinished(const char* message, OrvaResult result);

    // ---- Device search ------------------------------------------------------
    bool findOrva();
    void failSearchWithResult(OrvaResult result, const char* text);  // failSearchWithResult:andText:
    static bool printDeviceDictionary();
    static bool printDeviceDictionaryEntry(platform::foundation::PlistView entry, const char* key);

    // ---- Driver check -------------------------------------------------------
    bool driverCheck();
    std::optional<std::string> getDriverInfoPath(const char* bundleIdentifier);
    bool driverIsLoaded(const char* bundleIdentifier);

    // ---- Connection and bootloader entry ------------------------------------
    bool connect();
    OrvaResult initBootloader();
    OrvaResult initTL8Bootloader();
    std::string getFoundPIDAsString() const;  // "%04X" of foundPID
    // After result 12: why the device's ports could not be opened, for the
    // person; empty when nothing said why.
    std::string midiIOFailureText() const;

    // ---- Image file ---------------------------------------------------------
    OrvaResult openBinFile();
    void closeBinFile();  // closes mFp if open
    bool binFileIsOpen() const { return mFp != nullptr; }

    // ---- Upload (UpdaterUpload.cpp) -----------------------------------------
    bool upgrade();
    bool erase();
    bool upload();
    bool uploadTL8();

    // ---- Reboot detection (UpdaterReboot.cpp) --------------------------------
    void receiveMidiOfflineNotification(const platform::foundation::Notification& notification);
    void UnitHasRebootedMainThread();

    // ---- Properties ---------------------------------------------------------
    // Each is atomic because the main thread reads what another thread writes:
    // bMidiClientStarted by start on the main thread; customBinPath
    // by the main thread (the browse panel); bUnitHasRebooted by the worker (the
    // reboot wait) and the main thread (the hand-off); every other one by the
    // worker (search, connection and upload).
    bool bMidiClientStarted() const { return bMidiClientStarted_.load(); }
    void setBMidiClientStarted(bool v) { bMidiClientStarted_.store(v); }
    bool bUnitHasRebooted() const { return bUnitHasRebooted_.load(); }
    void setBUnitHasRebooted(bool v) { bUnitHasRebooted_.store(v); }
    // The device acknowledged the end of the last upload: the standard image
    // checksum, or the TL8 finish command. A TL8 update whose finish went
    // unanswered five times still goes on and may report success; the window
    // then says that the device did not confirm its new firmware. Cleared by
    // upgrade, written by the worker, read on the main thread.
    bool bFinishConfirmed() const { return bFinishConfirmed_.load(); }
    void setBFinishConfirmed(bool v) { bFinishConfirmed_.store(v); }
    int64_t fileSize() const { return fileSize_.load(); }
    void setFileSize(int64_t v) { fileSize_.store(v); }
    int32_t fileAddressCount() const { return fileAddressCount_.load(); }
    void setFileAddressCount(int32_t v) { fileAddressCount_.store(v); }
    int32_t romAddressCount() const { return romAddressCount_.load(); }
    void setRomAddressCount(int32_t v) { romAddressCount_.store(v); }

    std::optional<std::string> binPath() const { return binPath_.get(); }
    void setBinPath(const char* v) { binPath_.set(v); }
    std::optional<std::string> deviceFirmware() const { return deviceFirmware_.get(); }
    void setDeviceFirmware(const char* v) { deviceFirmware_.set(v); }
    std::optional<std::string> driverVersion() const { return driverVersion_.get(); }
    void setDriverVersion(const char* v) { driverVersion_.set(v); }
    std::optional<std::string> foundName() const { return foundName_.get(); }
    void setFoundName(const char* v) { foundName_.set(v); }
    std::optional<std::string> expectedName() const { return expectedName_.get(); }
    void setExpectedName(const char* v) { expectedName_.set(v); }
    std::optional<std::string> minDriverVersion() const { return minDriverVersion_.get(); }
    void setMinDriverVersion(const char* v) { minDriverVersion_.set(v); }
    std::optional<std::string> bundleID() const { return bundleID_.get(); }
    void setBundleID(const char* v) { bundleID_.set(v); }
    std::optional<std::string> binFileVersion() const { return binFileVersion_.get(); }
    void setBinFileVersion(const char* v) { binFileVersion_.set(v); }
    bool usesTL8Protocol() const { return usesTL8Protocol_.load(); }
    void setUsesTL8Protocol(bool v) { usesTL8Protocol_.store(v); }
    bool bMidiIOStarted() const { return bMidiIOStarted_.load(); }
    void setBMidiIOStarted(bool v) { bMidiIOStarted_.store(v); }
    bool bReadyForConnection() const { return bReadyForConnection_.load(); }
    void setBReadyForConnection(bool v) { bReadyForConnection_.store(v); }
    bool bReadyForUpgrade() const { return bReadyForUpgrade_.load(); }
    void setBReadyForUpgrade(bool v) { bReadyForUpgrade_.store(v); }
    std::optional<std::string> customBinPath() const { return customBinPath_.get(); }
    void setCustomBinPath(const char* v) { customBinPath_.set(v); }

    // The delegate is held weakly; each report locks it for the length of the call.
    std::shared_ptr<iUpdate> delegate() const {
        std::lock_guard<std::mutex> lock(delegateMutex_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<iUpdate> d) {
        std::lock_guard<std::mutex> lock(delegateMutex_);
        delegate_ = std::move(d);
    }

    // Fields that are not properties (read access for the owner and tests);
    // written by the worker.
    uint16_t foundPID() const { return foundPID_.load(); }
    uint16_t mPID() const { return mPID_; }
    uint16_t mVID() const { return mVID_; }
    int32_t mUniqueID() const { return mUniqueID_; }
    std::optional<std::string> mModel() const { return mModel_.get(); }

private:
    // orva.plist from the application bundle, read afresh on every use.
    static platform::foundation::PropertyList readConfiguration();
    // findOrva's acceptance of one entry: checks the entry's optional values and
    // stores them; false (after reporting 11) when one has the wrong type.
    bool acceptEntry(platform::foundation::PlistView entry, uint32_t vid, uint32_t pid, int32_t uniqueID,
                     const char* name);
    // The shared shape of both bootloader entries.
    OrvaResult enterBootloader(bool tl8);

    // What a queued reboot hand-off reaches: this Updater while it lives, nothing
    // once the destructor has cut it (the hand-off may run after the Updater is gone).
    struct Lifeline {
        std::mutex mutex;
        Updater* updater = nullptr;
    };
    std::shared_ptr<Lifeline> lifeline_;

    std::FILE* mFp = nullptr;
    std::atomic<uint16_t> foundPID_{0};
    uint16_t mPID_ = 0;
    uint16_t mVID_ = 0;
    int32_t mUniqueID_ = 0;
    AtomicString mModel_;  // read by model() on the main thread

    std::atomic<bool> bMidiClientStarted_{false};
    std::atomic<bool> bUnitHasRebooted_{false};
    std::atomic<bool> bFinishConfirmed_{false};
    std::atomic<int64_t> fileSize_{0};
    int64_t sizeAtOpen_ = -1;  // every read must reach it: a file cut short is a read error
    std::atomic<int32_t> fileAddressCount_{0};
    std::atomic<int32_t> romAddressCount_{0};
    AtomicString binPath_;
    AtomicString deviceFirmware_;
    AtomicString driverVersion_;
    AtomicString foundName_;
    AtomicString expectedName_;
    AtomicString minDriverVersion_;
    AtomicString bundleID_;
    AtomicString binFileVersion_;
    std::atomic<bool> usesTL8Protocol_{false};
    std::atomic<bool> bMidiIOStarted_{false};
    std::atomic<bool> bReadyForConnection_{false};
    std::atomic<bool> bReadyForUpgrade_{false};
    AtomicString customBinPath_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<iUpdate> delegate_;

    // Before every try of a block but the first: log, report and pause.
    void reportBlockRetry(const char* fn, int attempt);

    // Upload state, kept here so the upload loops never allocate.
    protocol::Descrambler descrambler_;                          // standard image
    uint32_t crcRegister_ = 0;                                   // image checksum register
    uint8_t block_[protocol::kStandardBlockSize] = {};           // standard block
    uint8_t tl8WritePayload_[2 + protocol::kTl8BlockSize] = {};  // CMDWRITE: 04 40 block
    uint8_t tl8SetPtrPayload_[5] = {};                           // CMDSETPTR: 02 address
    char messageBuffer_[256] = {};                               // formatted progress messages
};

}  // namespace orva::update

/*
 * Implements the Updater's search, driver check, connection and image-file steps. findOrva reads
 * orva.plist afresh and walks its PIDs entries against the attached MIDI devices. It accepts a
 * single match, storing that entry's values only after all of them have been checked, and then
 * runs driverCheck. connect opens the image file and runs the standard or the TL8 bootloader
 * entry, as usesTL8Protocol chose, and the version reply fills deviceFirmware. Every report to the
 * delegate first checks implements(), so a missing delegate or method drops the report silently.
 */
#include "Common/Update/Updater.h"

#include "Common/Update/Log.h"
#include "Common/Update/Midi.h"
#include "Common/Update/Transport.h"
#include "platform/Platform.h"
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace orva::update {

namespace fnd = platform::foundation;
using Method = iUpdate::Method;

namespace {

// textOrNil turns nil into nullptr for delegate and driver calls; textOrNull turns it into the
// text "(null)" for log lines.
const char* textOrNil(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }
const char* textOrNull(const std::optional<std::string>& s) { return s ? s->c_str() : "(null)"; }

// The attribute has the compiler check the variadic arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The argument list is copied before the first vsnprintf consumes it, because the second pass
    // needs an unread copy.
    va_copy(again, args);
    // With a null buffer and size 0, vsnprintf only returns the length the text needs, terminator
    // excluded.
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    // A negative result (an encoding error) or an empty text leaves out empty.
    if (n > 0) {
        // One extra byte makes room for the terminator vsnprintf writes, and the string is then
        // trimmed back to n; for "v%d" with 12, n is 3, the buffer 4, the final size 3.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------

Updater::Updater() : lifeline_(std::make_shared<Lifeline>()) {
    // The lifeline points back at this Updater until the destructor clears it under the lifeline's
    // own mutex.
    lifeline_->updater = this;
    initialiseProperties();
}

Updater::~Updater() {
    // Nothing may call back into a destroyed Updater, and its image stream is not leaked.
    {
        std::lock_guard<std::mutex> lock(lifeline_->mutex);
        lifeline_->updater = nullptr;
    }
    // Observer removal is skipped when the platform offers no notification center.
    if (fnd::NotificationCenter* center = platform::current().notifications) center->removeObserver(this);
    closeBinFile();
}

void Updater::initialiseProperties() {
    // Only these four flags, bMidiClientStarted and driverVersion are reset; paths, names, counts
    // and the delegate keep their values.
    usesTL8Protocol_.store(false);
    bMidiIOStarted_.store(false);
    bReadyForConnection_.store(false);
    bReadyForUpgrade_.store(false);
    bMidiClientStarted_.store(false);
    driverVersion_.set("Not checked");
}

void Updater::start() { (void)startMIDIClient(); }

bool Updater::startMIDIClient() {
    // The flag holds whatever StartMidiClient returned, so after a failed start stopMIDIClient
    // does nothing.
    bMidiClientStarted_.store(StartMidiClient());
    if (!bMidiClientStarted_.load()) LogError(kLogLabel, 113, "Unable to start MIDI client");
    return bMidiClientStarted_.load();
}

void Updater::stopMIDIClient() {
    if (!bMidiClientStarted_.load()) return;
    StopMidiClient();
    bMidiClientStarted_.store(false);
}

bool Updater::startMidiIOWithUniqueID() {
    const char* fn = "-[Updater startMidiIOWithUniqueID]";
    // Both messages go only to the log; nothing here waits for an answer.
    LogMessage(
        "%s \n\nWe recommend that you close all Audio and MIDI applications before proceeding.\n"
        "Press OK to continue.",
        fn);
    LogMessage(
        "%s \n\nYou are about to reprogram your Orva firmware.\nThis will take 3-5 minutes.\n"
        "Continue?\n\n",
        fn);
    // mUniqueID_ is the device id findOrva stored from the matched device; before any successful
    // search it is 0.
    if (InitMIDIGlobalsForDeviceID(mUniqueID_)) {
        bMidiIOStarted_.store(true);
        return true;
    }
    // On failure the delegate gets nil versions with ORVA_MIDI_IO_FAIL through connectedVersion,
    // the same report a failed connect uses.
    if (auto d = delegate(); d && d->implements(Method::connectedVersion)) {
        d->connectedVersion(nullptr, nullptr, ORVA_MIDI_IO_FAIL);
    }
    return false;
}

void Updater::stopMidiIO() {
    // The ports are stopped only when the flag says they were started, and the flag is cleared
    // after both.
    if (!bMidiIOStarted_.load()) return;
    StopMidiInput();
    StopMidiOutput();
    bMidiIOStarted_.store(false);
}

bool Updater::shutdown() {
    stopMIDIClient();
    stopMidiIO();
    return true;
}

// ---- Configuration ---------------------------------------------------------------

fnd::PropertyList Updater::readConfiguration() {
    // A missing bundle or a missing orva.plist resource yields a default-constructed PropertyList
    // instead of an error.
    fnd::Bundle* bundle = platform::current().bundle;
    if (bundle == nullptr) return fnd::PropertyList();
    const auto path = bundle->pathForResource("orva", "plist");
    if (!path) return fnd::PropertyList();
    return fnd::PropertyList::readFile(*path);
}

std::optional<std::string> Updater::appTitle() {
    const fnd::PropertyList config = readConfiguration();
    const fnd::PlistView dict = config.dictionary();
    if (!dict.present()) {
        // A missing plist or a non-string title is reported to the delegate as a search failure;
        // an absent title returns nil with no report.
        failSearchWithResult(ORVA_PLIST_READ_FAIL, "orva.plist not found");
        return std::nullopt;
    }
    std::string title;
    switch (dict.get("AppTitle").stringValue(&title)) {
    case fnd::Access::Ok: return title;
    case fnd::Access::WrongType:
        failSearchWithResult(ORVA_PLIST_READ_FAIL, "AppTitle is not a string");
        return std::nullopt;
    case fnd::Access::Absent: break;
    }
    return std::nullopt;
}

std::string Updater::model() const {
    auto m = mModel_.get();
    return m ? *m : std::string("Orva");
}

std::optional<std::string> Updater::getUpgradeFileName() const { return binPath_.get(); }

// ---- Delegate reports ------------------------------------------------------------

void Updater::callDelegateShowWaitIndicator(bool show) {
    if (auto d = delegate(); d && d->implements(Method::showWaitIndicator)) d->showWaitIndicator(show);
}

void Updater::callDelegateUploadMessage(const char* message) {
    if (auto d = delegate(); d && d->implements(Method::uploadMessage)) d->uploadMessage(message);
}

void Updater::callDelegateUploadProgress(double percentage) {
    if (auto d = delegate(); d && d->implements(Method::uploadProgress)) d->uploadProgress(percentage);
}

void Updater::callDelegateUploadFinished(const char* message, OrvaResult result) {
    if (auto d = delegate(); d && d->implements(Method::uploadFinished)) d->uploadFinished(message, result);
}

// ---- Device search ---------------------------------------------------------------

void Updater::failSearchWithResult(OrvaResult result, const char* text) {
    if (auto d = delegate(); d && d->implements(Method::searchEnded)) d->searchEnded(text, result);
}

bool Updater::acceptEntry(fnd::PlistView entry, uint32_t vid, uint32_t pid, int32_t uniqueID, const char* name) {
    // Every optional value is checked before any field changes.
    struct Text {
        const char* key;
        std::optional<std::string> value;
    } texts[] = {{"ExpectedName", {}}, {"Binfile", {}}, {"Version", {}}, {"Model", {}}};
    for (Text& t : texts) {
        std::string v;
        switch (entry.get(t.key).stringValue(&v)) {
        case fnd::Access::Ok: t.value = std::move(v); break;
        case fnd::Access::WrongType: {
            const std::string why = std::string(t.key) + " is not a string";
            failSearchWithResult(ORVA_PLIST_READ_FAIL, why.c_str());
            return false;
        }
        case fnd::Access::Absent: break;
        }
    }
    bool tl8 = false;
    // An absent TL8Protocol leaves tl8 false; only a value of the wrong type fails.
    if (entry.get("TL8Protocol").boolReading(&tl8) == fnd::Access::WrongType) {
        failSearchWithResult(ORVA_PLIST_READ_FAIL, "TL8Protocol is not a boolean");
        return false;
    }

    // Only the low 16 bits are kept; a PID scanned as 0x12345 is stored as 0x2345.
    mPID_ = static_cast<uint16_t>(pid & 0xFFFF);
    mVID_ = static_cast<uint16_t>(vid & 0xFFFF);
    mUniqueID_ = uniqueID;
    // The device name is converted from Mac Roman to UTF-8 before it is stored.
    foundName_.set(fnd::macRomanToUtf8(name));
    expectedName_.set(texts[0].value);
    std::optional<std::string> path;
    // Binfile names a bundle resource; with no Binfile or no bundle, binPath becomes nil, which
    // openBinFile refuses unless customBinPath is set.
    if (texts[1].value) {
        if (fnd::Bundle* bundle = platform::current().bundle) path = bundle->pathForResource(texts[1].value->c_str());
    }
    binPath_.set(path);
    binFileVersion_.set(texts[2].value);
    // Stored here so that connect's choice of bootloader entry follows the accepted entry.
    usesTL8Protocol_.store(tl8);
    mModel_.set(texts[3].value);
    return true;
}

bool Updater::findOrva() {
    const char* fn = "-[Updater findOrva]";
    // Any open port pair is closed and readiness is cleared first, so a failed search never leaves
    // an earlier device marked ready.
    stopMidiIO();
    bReadyForConnection_.store(false);

    const fnd::PropertyList config = readConfiguration();
    const fnd::PlistView dict = config.dictionary();
    if (!dict.present()) {
        failSearchWithResult(ORVA_PLIST_READ_FAIL, "orva.plist not found");
        return false;
    }

    std::string vidText;
    switch (dict.get("VID").stringValue(&vidText)) {
    case fnd::Access::Absent: failSearchWithResult(ORVA_PLIST_READ_FAIL, "VID not found"); return false;
    case fnd::Access::WrongType: failSearchWithResult(ORVA_PLIST_READ_FAIL, "VID is not a string"); return false;
    case fnd::Access::Ok: break;
    }
    uint32_t vid = 0;
    // The VID is held as a hexadecimal string in the plist, not as a number.
    if (!fnd::scanHexInt(vidText.c_str(), &vid)) {
        failSearchWithResult(ORVA_PLIST_READ_FAIL, "VID is not a hexadecimal number");
        return false;
    }
    LogMessage("%s Vid: %X", fn, vid);

    const fnd::PlistView pids = dict.get("PIDs");
    if (!pids.present()) {
        failSearchWithResult(ORVA_PLIST_READ_FAIL, "PIDs key not found");
        return false;
    }
    if (!pids.isArray()) {
        failSearchWithResult(ORVA_PLIST_READ_FAIL, "PIDs is not an array");
        return false;
    }

    // outcome stays ORVA_FOUND_NONE with no match, becomes ORVA_SUCCESS after one match and
    // ORVA_FOUND_MULTIPLE when a second entry matches.
    OrvaResult outcome = ORVA_FOUND_NONE;
    int accepted = 0;
    char name[64];
    for (size_t i = 0; i < pids.size(); ++i) {
        const fnd::PlistView entry = pids.at(i);
        LogMessage("%s %s", fn, entry.describe().c_str());
        if (!entry.isDictionary()) {
            failSearchWithResult(ORVA_PLIST_READ_FAIL, "PIDs entry is not a dictionary");
            // A malformed entry ends the whole search, even after an earlier entry has been
            // accepted.
            return false;
        }
        std::string pidText;
        switch (entry.get("PID").stringValue(&pidText)) {
        case fnd::Access::Absent: failSearchWithResult(ORVA_PLIST_READ_FAIL, "PID not found"); return false;
        case fnd::Access::WrongType: failSearchWithResult(ORVA_PLIST_READ_FAIL, "PID is not a string"); return false;
        case fnd::Access::Ok: break;
        }
        uint32_t pid = 0;
        if (!fnd::scanHexInt(pidText.c_str(), &pid)) {
            failSearchWithResult(ORVA_PLIST_READ_FAIL, "PID is not a hexadecimal number");
            return false;
        }
        int32_t scratchUniqueID = 0;
        // The name and the scratch id are reset for each entry so that nothing from an earlier
        // probe carries over.
        name[0] = '\0';
        const int match =
            MidiDeviceMatchingVidPid(name, sizeof name, &scratchUniqueID, static_cast<uint16_t>(vid & 0xFFFF),
                                     static_cast<uint16_t>(pid & 0xFFFF));
        LogMessage("%s Pid: %X MidiDeviceMatchingVidPid()->%d", fn, pid, match);
        // A nonzero result means no attached device has this VID and PID, and the next entry is
        // tried.
        if (match != 0) continue;
        // On a second match the first entry's values stay stored, but bReadyForConnection stays
        // false, so the search reports ORVA_FOUND_MULTIPLE and returns false.
        if (accepted != 0) {
            outcome = ORVA_FOUND_MULTIPLE;
            break;
        }
        // When acceptEntry returns false it has already reported ORVA_PLIST_READ_FAIL.
        if (!acceptEntry(entry, vid, pid, scratchUniqueID, name)) return false;
        accepted = 1;
        outcome = ORVA_SUCCESS;
    }

    if (outcome == ORVA_SUCCESS) {
        // Readiness is set before the driver check and is not withdrawn by it; a driver failure
        // only changes the outcome reported to the delegate.
        bReadyForConnection_.store(true);
        outcome = driverCheck() ? ORVA_SUCCESS : ORVA_DRIVER_VERSION_FAIL;
        LogMessage("%s mVID: %X mPID: %X foundName: %s", fn, mVID_, mPID_, textOrNull(foundName_.get()));
        LogMessage("%s binPath: %s", fn, textOrNull(binPath_.get()));
        LogMessage("%s binFileVersion: %s", fn, textOrNull(binFileVersion_.get()));
    }

    if (auto d = delegate(); d && d->implements(Method::searchEnded)) {
        // The delegate gets expectedName only when a device is ready, and nil otherwise, for
        // example with ORVA_FOUND_NONE.
        const auto expected = bReadyForConnection_.load() ? expectedName_.get() : std::nullopt;
        d->searchEnded(textOrNil(expected), outcome);
    }
    return bReadyForConnection_.load();
}

bool Updater::printDeviceDictionaryEntry(fnd::PlistView entry, const char* key) {
    const fnd::PlistView value = entry.get(key);
    std::string text;
    // Absent keys and values that are not strings are logged through describe().
    if (value.stringValue(&text) != fnd::Access::Ok) text = value.describe();
    LogMessage("dict[%s] = %s", key ? key : "(null)", text.c_str());
    // Returns whether the key exists; printDeviceDictionary does not use the result.
    return value.present();
}

bool Updater::printDeviceDictionary() {
    const char* fn = "+[Updater printDeviceDictionary]";
    const fnd::PropertyList config = readConfiguration();
    const fnd::PlistView dict = config.dictionary();
    if (!dict.present()) {
        LogError(kLogLabel, 205, "orva.plist not found");
        return false;
    }
    std::string vidText;
    switch (dict.get("VID").stringValue(&vidText)) {
    case fnd::Access::Absent: LogError(kLogLabel, 212, "VID key not found"); return false;
    case fnd::Access::WrongType: LogError(kLogLabel, 212, "VID is not a string"); return false;
    case fnd::Access::Ok: break;
    }
    uint32_t vid = 0;
    // Unlike findOrva, the scan's result is not checked here and the listing goes on.
    fnd::scanHexInt(vidText.c_str(), &vid);
    LogMessage("%s Vid: %X", fn, vid);
    const fnd::PlistView pids = dict.get("PIDs");
    if (!pids.present()) {
        LogError(kLogLabel, 220, "PIDs key not found");
        return false;
    }
    if (!pids.isArray()) {
        LogError(kLogLabel, 220, "PIDs is not an array");
        return false;
    }
    // Entries that are not dictionaries are not refused; every key is looked up and logged for
    // each entry.
    for (size_t i = 0; i < pids.size(); ++i) {
        const fnd::PlistView entry = pids.at(i);
        for (const char* key : {"PID", "ExpectedName", "Version", "TL8Protocol", "Model", "Binfile"}) {
            printDeviceDictionaryEntry(entry, key);
        }
        std::string binfile;
        if (entry.get("Binfile").stringValue(&binfile) == fnd::Access::Ok) {
            std::optional<std::string> path;
            if (fnd::Bundle* bundle = platform::current().bundle) path = bundle->pathForResource(binfile.c_str());
            LogMessage("binPath:%s", textOrNull(path));
        }
    }
    return true;
}

// ---- Driver check ------------------------------------------------------------------

std::optional<std::string> Updater::getDriverInfoPath(const char* bundleIdentifier) {
    platform::drivers::DriverRegistry* registry = platform::current().drivers;
    // A null identifier and a missing driver registry both read as no driver installed.
    if (bundleIdentifier == nullptr || registry == nullptr) return std::nullopt;
    const auto location = registry->bundlePath(bundleIdentifier);
    if (!location) return std::nullopt;
    // The driver's Info.plist is read from inside the bundle location the registry returns.
    std::string path = *location + "/Contents/Info.plist";
    LogMessage("%s [path UTF8String]:%s", "-[Updater getDriverInfoPath:]", path.c_str());
    return path;
}

bool Updater::driverIsLoaded(const char* bundleIdentifier) {
    platform::drivers::DriverRegistry* registry = platform::current().drivers;
    // isLoaded is asked only when both the identifier and the registry exist.
    const bool loaded = bundleIdentifier != nullptr && registry != nullptr && registry->isLoaded(bundleIdentifier);
    LogMessage("%s Driver Loaded? %s", "-[Updater driverIsLoaded:]", loaded ? "YES" : "NO");
    return loaded;
}

bool Updater::driverCheck() {
    const char* fn = "-[Updater driverCheck]";
    const auto id = bundleID_.get();
    const auto path = getDriverInfoPath(textOrNil(id));
    if (!path) {
        LogMessage("%s No driver installed", fn);
        driverVersion_.set("Not found");
        // No installed driver passes the check, with driverVersion set to "Not found".
        return true;
    }
    const fnd::PropertyList info = fnd::PropertyList::readFile(*path);
    std::string installed;
    const bool known = info.dictionary().get("CFBundleVersion").stringValue(&installed) == fnd::Access::Ok;
    const auto minimum = minDriverVersion_.get();
    bool tooOld = false;
    if (!known) {
        // An installed driver whose version cannot be read is taken as too old
        // when a minimum is set: it may be.
        installed = "Unknown";
        tooOld = minimum.has_value();
    } else if (minimum) {
        // A positive comparison means the minimum orders after the installed version, which counts
        // as too old; with no minimum set, nothing is too old.
        tooOld = fnd::compareNumeric(minimum->c_str(), installed.c_str()) > 0;
    }
    if (tooOld) {
        LogMessage("%s version:%s is too low", fn, installed.c_str());
    } else {
        LogMessage("%s version:%s is OK", fn, installed.c_str());
    }
    driverVersion_.set(installed.c_str());
    const bool loaded = driverIsLoaded(textOrNil(id));
    // The check fails only when the driver is both too old and loaded; a too-old driver that is
    // not loaded passes.
    return !(tooOld && loaded);
}

// ---- Connection and bootloader entry -----------------------------------------------

bool Updater::connect() {
    // Readiness is cleared first, so a failed attempt never keeps an earlier connection's
    // readiness.
    bReadyForUpgrade_.store(false);
    OrvaResult r = openBinFile();
    // The bootloader is tried only after the image opened; an image failure reports ORVA_FILE_FAIL
    // without sending anything.
    if (r == ORVA_SUCCESS) r = usesTL8Protocol_.load() ? initTL8Bootloader() : initBootloader();
    bReadyForUpgrade_.store(r == ORVA_SUCCESS);
    if (auto d = delegate(); d && d->implements(Method::connectedVersion)) {
        if (r == ORVA_SUCCESS) {
            const auto device = deviceFirmware_.get();
            const auto image = binFileVersion_.get();
            d->connectedVersion(textOrNil(device), textOrNil(image), ORVA_SUCCESS);
        } else {
            // Every failure reports nil versions with the failing result.
            d->connectedVersion(nullptr, nullptr, r);
        }
    }
    return bReadyForUpgrade_.load();
}

OrvaResult Updater::initBootloader() { return enterBootloader(false); }

OrvaResult Updater::initTL8Bootloader() { return enterBootloader(true); }

OrvaResult Updater::enterBootloader(bool tl8) {
    const char* fn = tl8 ? "-[Updater initTL8Bootloader]" : "-[Updater initBootloader]";
    LogMessage("%s Initialising Bootloader...", fn);
    LogMessage("%s Sending CMD_BOOTLOADER", fn);

    bool answered = false;
    // Up to kTries sends, each waiting kReplyTimeoutMs, so at most 5 × 3000 ms before
    // ORVA_BOOTLOADER_FAIL; send results are ignored and only replies count.
    for (int attempt = 0; attempt < kTries && !answered; ++attempt) {
        if (attempt > 0) LogMessage("%s Retrying:", fn);
        if (tl8) {
            const uint8_t payload = protocol::CMDBOOTLOADER;
            SendCommandTL8(&payload, 1);
            // TL8 accepts only a reply whose first payload byte is CMDBOOTLOADER; the standard
            // path accepts any reply that arrives in time.
            answered = WaitMIDIReplyTL8(kReplyTimeoutMs, protocol::CMDBOOTLOADER);
        } else {
            SendCommand(protocol::CMD_BOOTLOADER, 0, nullptr, 0);
            answered = WaitMIDIReply(kReplyTimeoutMs);
        }
    }
    if (!answered) {
        LogMessage("%s Timeout waiting for CMD_BOOTLOADER midi reply", fn);
        // Each bootloader failure closes the image stream that connect opened.
        closeBinFile();
        return ORVA_BOOTLOADER_FAIL;
    }

    LogMessage("%s Sending CMD_VERSION", fn);
    LogMessage("%s Getting Version...", fn);
    // 0xFFFF remains when no standard version reply is read, and always on the TL8 path, whose
    // reply carries no product id.
    foundPID_.store(0xFFFF);
    uint8_t major = 0, minor = 0, build = 0;
    answered = false;
    for (int attempt = 0; attempt < kTries && !answered; ++attempt) {
        if (attempt > 0) LogMessage("%s Retrying:", fn);
        if (tl8) {
            const uint8_t payload = protocol::CMDVERSION;
            SendCommandTL8(&payload, 1);
            answered = WaitMIDIReplyVersionTL8(kReplyTimeoutMs, &major, &minor, &build);
        } else {
            SendCommand(protocol::CMD_VERSION, 0, nullptr, 0);
            uint16_t productId = 0;
            answered = WaitMIDIReplyVersion(kReplyTimeoutMs, &major, &minor, &build, &productId);
            if (answered) foundPID_.store(productId);
        }
    }
    if (!answered) {
        LogMessage("%s Timeout waiting for CMD_VERSION midi reply", fn);
        closeBinFile();
        return ORVA_VERSION_FAIL;
    }

    const auto imageVersion = binFileVersion_.get();
    std::string question;
    if (tl8) {
        LogMessage("%s Found v%d.%d.%d", fn, major, minor, build);
        question = format("\nConnected Device Firmware Version %c.%c.%c\nUpdate to Version %s?", major, minor, build,
                          textOrNull(imageVersion));
    } else {
        LogMessage("%s Found v%c.%c.%c PID:%04X", fn, major, minor, build, foundPID_.load());
        question = format("\nConnected Device Firmware Version %d.%d.%d\nUpdate to Version %s?", major, minor, build,
                          textOrNull(imageVersion));
    }
    LogMessage("%s %s", fn, question.c_str());
    char firmware[8];
    // Each version byte is written as one character, so the text is five characters plus a
    // terminator within the 8-byte buffer.
    std::snprintf(firmware, sizeof firmware, "%c.%c.%c", major, minor, build);
    deviceFirmware_.set(firmware);
    return ORVA_SUCCESS;
}

std::string Updater::midiIOFailureText() const { return PortOpenFailure(); }

std::string Updater::getFoundPIDAsString() const {
    char text[8];
    // 0x0123 becomes "0123"; the largest value, 0xFFFF, gives four digits and fits.
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(foundPID_.load()));
    return text;
}

// ---- Image file --------------------------------------------------------------------

void Updater::closeBinFile() {
    // Calling this again with no stream open does nothing.
    if (mFp == nullptr) return;
    std::fclose(mFp);
    mFp = nullptr;
}

OrvaResult Updater::openBinFile() {
    const char* fn = "-[Updater openBinFile]";
    closeBinFile();  // a stream of an earlier connection is not left open

    const auto custom = customBinPath_.get();
    // A customBinPath, when set, takes precedence over the binPath from the search.
    const auto path = custom ? custom : binPath_.get();
    const char* p = textOrNil(path);
    if (p == nullptr) {
        LogError(kLogLabel, 530, "Failed to open %s", "(null)");
        return ORVA_FILE_FAIL;
    }
    // Non-blocking, so that a pipe without a writer does not hold the open.
    const int fd = ::open(p, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LogError(kLogLabel, 530, "Failed to open %s", p);
        return ORVA_FILE_FAIL;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        char reason[128];
        const char* text = strerror_r(errno, reason, sizeof reason);
        LogError(kLogLabel, 537, "fstat error: [%s]", text);
        ::close(fd);
        return ORVA_FILE_FAIL;
    }
    LogMessage("%s fstat %X", fn, static_cast<unsigned>(st.st_mode));
    // The descriptor only serves to stat the path: directories and other non-regular files fail
    // with their own log lines before any stream is opened.
    if (S_ISDIR(st.st_mode)) {
        LogError(kLogLabel, 544, "This is a directory path, no file found [%s]", p);
        ::close(fd);
        return ORVA_FILE_FAIL;
    }
    if (!S_ISREG(st.st_mode)) {
        LogError(kLogLabel, 549, "Invalid path, no file found [%s]", p);
        ::close(fd);
        return ORVA_FILE_FAIL;
    }
    ::close(fd);

    // The stream is opened afresh by path once the checks have passed.
    mFp = std::fopen(p, "rb");
    if (mFp == nullptr) {
        LogError(kLogLabel, 557, "Failed to open %s", p);
        return ORVA_FILE_FAIL;
    }
    sizeAtOpen_ = protocol::MeasureImage(mFp);
    // An empty file (most often a download that failed) would have the device
    // erased and left with one block of fill instead of its firmware.
    if (sizeAtOpen_ == 0) {
        LogError(kLogLabel, 560, "This is an empty file, nothing to write [%s]", p);
        closeBinFile();
        return ORVA_FILE_FAIL;
    }
    LogMessage("%s Opened %s", fn, p);
    // Only the TL8 path records fileSize; on the standard path the earlier value remains.
    if (usesTL8Protocol_.load()) {
        fseeko(mFp, 0, SEEK_END);
        const off_t size = ftello(mFp);
        fileSize_.store(size > 0 ? static_cast<int64_t>(size) : 0);
    }
    // The stream is rewound after measuring, and both address counters are reset, so the upload
    // starts at byte 0.
    fseeko(mFp, 0, SEEK_SET);
    fileAddressCount_.store(0);
    romAddressCount_.store(0);
    return ORVA_SUCCESS;
}

}  // namespace orva::update

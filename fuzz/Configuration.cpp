// "orva.plist" with arbitrary contents (XML, binary or neither) read by the
// updater: the device search ends with exactly one report, a failure to read the
// configuration is result 11 with a text, and success names only what the file
// and the devices present allow.
#include "Common/Update/Updater.h"
#include "fuzz/FuzzCheck.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/SimWorld.h"

#include <memory>
#include <string>

using namespace orva;
using update::iUpdate;

namespace {

struct Harness {
    test::SimWorld world;
    std::shared_ptr<test::RecordingDelegate> delegate = std::make_shared<test::RecordingDelegate>();
    std::unique_ptr<update::Updater> updater;

    Harness() {
        world.addStandardDevice();  // vendor 0x1F3A, product 0x0001
        emu::Identity tl8;
        tl8.productID = 0x0002;
        tl8.uniqueID = 0x51A0C0DF;
        world.addTl8Device(tl8);
        world.log.clear();
        updater = std::make_unique<update::Updater>();
        updater->setDelegate(delegate);
        updater->start();
    }
};

Harness* gHarness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (gHarness == nullptr) {
        gHarness = new Harness();
    }
    Harness& h = *gHarness;
    h.world.writeResource("orva.plist", std::vector<uint8_t>(data, data + size));
    h.delegate->clear();
    h.world.log.clear();

    const bool found = h.updater->findOrva();
    const auto reports = h.delegate->eventsOf(iUpdate::Method::searchEnded);
    FUZZ_CHECK(reports.size() == 1);
    const int result = reports[0].result;
    FUZZ_CHECK(result == update::ORVA_SUCCESS || result == update::ORVA_FOUND_NONE ||
               result == update::ORVA_FOUND_MULTIPLE || result == update::ORVA_PLIST_READ_FAIL ||
               result == update::ORVA_DRIVER_VERSION_FAIL);
    if (result == update::ORVA_PLIST_READ_FAIL) {
        FUZZ_CHECK(reports[0].text.has_value() && !reports[0].text->empty());
        FUZZ_CHECK(!found);
    }
    if (found) {
        // Only a device that is present can have been chosen.
        const uint16_t pid = h.updater->mPID();
        FUZZ_CHECK(h.updater->mVID() == 0x1F3A && (pid == 0x0001 || pid == 0x0002));
        if (auto path = h.updater->binPath()) {
            FUZZ_CHECK(path->rfind(h.world.folder.path() + "/", 0) == 0);
        }
    }

    // The other readers of the file end cleanly too.
    update::Updater::printDeviceDictionary();
    h.delegate->clear();
    (void)h.updater->appTitle();
    FUZZ_CHECK(h.delegate->count(iUpdate::Method::searchEnded) <= 1);
    return 0;
}

// The engine with real threads on the system clock: the MIDI input thread feeds
// the reply collector while a worker sends and polls, a main loop runs the MIDI
// notifications, and the test thread waits for the worker's reports.
#include "Common/Update/Midi.h"
#include "Common/Update/Updater.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedMidiDevice.h"
#include "platform/Platform.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/dispatch/ThreadPoolQueue.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace orva;
using namespace orva::update;
using M = iUpdate::Method;

TEST(RealThreads, SearchConnectAndOfflineNotificationAcrossThreads) {
    platform::SystemClock clock;
    platform::ThreadTimeline inputThread(clock);
    platform::LoopQueue mainQueue;
    platform::ThreadPoolQueue globalQueue(1);
    platform::foundation::NotificationCenter notifications;
    platform::foundation::CapturingLogSink log;
    test::TempFolder folder;
    platform::foundation::Bundle bundle(folder.path());
    platform::drivers::InMemoryDriverRegistry drivers;
    std::thread mainThread([&] { mainQueue.run(); });

    folder.write("orva.plist", test::ConfigXml(test::Config{"0x1F3A", std::nullopt, true, {test::Q5Entry("Q5.bvu")}}));
    folder.write("Q5.bvu", std::string(1000, 'x'));

    {
        platform::midi::VirtualMidiServices midi(clock, inputThread, mainQueue);
        emu::EmulatedDevice device(emu::Protocol::Standard, emu::Identity{}, clock);
        emu::EmulatedMidiDevice attachment(midi, inputThread, device);

        std::optional<ServicesScope> scope(std::in_place, platform::Platform{&clock, &mainQueue, &globalQueue, &midi,
                                                                             &notifications, &log, &bundle, &drivers});

        auto delegate = std::make_shared<test::RecordingDelegate>();
        auto updater = std::make_unique<Updater>();
        updater->setDelegate(delegate);
        // The client is created on the main thread, as the application does.
        std::promise<void> started;
        mainQueue.async([&] {
            updater->start();
            started.set_value();
        });
        started.get_future().wait();
        EXPECT_TRUE(updater->bMidiClientStarted());

        std::promise<bool> connected;
        globalQueue.async([&] {
            bool ok = updater->findOrva() && updater->startMidiIOWithUniqueID();
            // Several exchanges, so that replies and polls overlap many times.
            for (int i = 0; ok && i < 5; ++i) ok = updater->connect();
            connected.set_value(ok);
        });
        EXPECT_TRUE(connected.get_future().get());
        EXPECT_EQ(delegate->count(M::searchEnded), 1u);
        EXPECT_EQ(delegate->last(M::searchEnded).result, ORVA_SUCCESS);
        EXPECT_EQ(delegate->count(M::connectedVersion), 5u);
        EXPECT_EQ(delegate->last(M::connectedVersion).text, "1.0.3");
        // Read on the main thread while nothing else writes.
        EXPECT_EQ(updater->deviceFirmware(), "1.0.3");
        EXPECT_EQ(updater->getFoundPIDAsString(), "0001");

        // The device goes offline: the notification runs on the main loop and
        // is posted there; the observer sees it.
        std::promise<bool> offline;
        int token = 0;
        notifications.addObserver(&token, kMidiOfflineNotification, [&](const platform::foundation::Notification& n) {
            bool value = false;
            n.userInfo.get(kMidiOfflineKey).boolReading(&value);
            offline.set_value(value);
        });
        std::thread changer([&] { midi.setOffline(attachment.ref(), true); });
        EXPECT_TRUE(offline.get_future().get());
        changer.join();
        notifications.removeObserver(&token);

        // The engine ends with the main loop still running for its last tasks.
        std::promise<void> stopped;
        mainQueue.async([&] {
            updater->shutdown();
            stopped.set_value();
        });
        stopped.get_future().wait();
        globalQueue.waitIdle();
        updater.reset();
        mainQueue.stop();
        mainThread.join();
        inputThread.stop();
        scope.reset();
    }
}

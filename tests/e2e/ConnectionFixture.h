// The fixture of the connection-level scenarios: the connection manager and its thread against
// the local service over loopback, with the request manager standing in for the game's side.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventManager.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronConnectionManager.h"
#include "HalvaronService.h"
#include "Packet.h"
#include "ServiceWire.h"
#include "TestSupport.h"
#include "halvaronrequestmanager.h"

struct ConnectionManagerTestPeer {
    explicit ConnectionManagerTestPeer(CHalvaronConnectionManager& manager) : m(manager) {}
    CHalvaronConnectionManager& m;
    std::string SessionNumber() { return m.m_sessionNumber; }
    std::vector<unsigned char> Key() { return {m.m_sessionKey, m.m_sessionKey + 32}; }
    std::vector<unsigned char> IV() { return {m.m_sessionIV, m.m_sessionIV + 32}; }
    int State() { return m.m_eState; }
    SOCKET Socket() { return m.m_hSocket; }
    bool InRun() { return m.m_bInRun; }
    // Counted as a waiting caller, so that the connection thread lets it in between its waits.
    int Refusals() {
        ++m.m_nWaitingCallers;
        int refusals;
        {
            CMutexLock lock(&m.m_mutex);
            refusals = m.m_refusals.failures;
        }
        --m.m_nWaitingCallers;
        return refusals;
    }
    // Holds the manager's mutex for `milliseconds` on a thread of its own, as a connection
    // thread busy under it would; returns once that thread has it (let in as a waiting caller).
    std::thread HoldMutex(int milliseconds) {
        std::atomic<bool> held(false);
        std::thread holder([this, milliseconds, &held] {
            ++m.m_nWaitingCallers;
            CMutexLock lock(&m.m_mutex);
            --m.m_nWaitingCallers;
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        });
        while (!held) {
            std::this_thread::yield();
        }
        return holder;
    }
};

namespace {

// The managers the library builds at load, made here when the test binary has none.
IEventManager* Events() {
    if (!CSingleton<IEventManager>::ms_pInstance) {
        static CEventManager events;
    }
    return CSingleton<IEventManager>::ms_pInstance;
}

CHalvaronRequestManager* Requests() {
    Events();
    if (!CSingleton<CHalvaronRequestManager>::ms_pInstance) {
        static CHalvaronRequestManager requests;
    }
    return CSingleton<CHalvaronRequestManager>::ms_pInstance;
}

CHalvaronConnectionManager* Connection() {
    Requests();
    if (!CSingleton<IHalvaronConnectionManager>::ms_pInstance) {
        static CHalvaronConnectionManager connection;
    }
    return static_cast<CHalvaronConnectionManager*>(
        CSingleton<IHalvaronConnectionManager>::ms_pInstance);
}

std::mutex g_mutex;
std::vector<std::string> g_lines;

bool RecordLine(const std::string& line, bool /*answered*/) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(line);
    return true;
}

std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

struct Seen {
    std::string name;
    bool full;
    bool repaired;
};

struct RecordingListener : IEventListener {
    std::vector<Seen> seen;
    bool OnEvent(IEvent* event) override {
        seen.push_back({event->GetName(), event->GetBool("full", false),
                        event->GetBool("connection_repaired", false)});
        return true;
    }
};

IHalvaronRequest* LogOnRequest() {
    CHalvaronDaemonRequest* request = new CHalvaronDaemonRequest(DAEMON_REQUEST_AUTHENTICATE);
    request->AddArgument("KEY-LINKED");
    return request;
}

class ConnectionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        halvaron_service::Options options;
        options.port = 0;
        options.log = [](const std::string&) {};
        service.reset(new halvaron_service::Service(options));
        std::string error;
        ASSERT_TRUE(service->Start(&error)) << error;
        std::ofstream("Halvaron.conf") << "127.0.0.1:" << service->Port() << "\n";

        Requests()->SetPacketHandler(&RecordLine);
        Events()->AddListener(&listener);
        listener.StartListening();
        ASSERT_TRUE(Connection()->Init());
    }

    void TearDown() override {
        service->Stop();
        // The thread's last events would otherwise stay queued at exit.
        Connection()->Shutdown();
        Pump([this] { return !peer().InRun(); }, 1000);
        Events()->DispatchEvents();
        Events()->RemoveListener(&listener);
    }

    // The game's loop: the request manager's processing and the events' dispatch, until `done`.
    bool Pump(const std::function<bool()>& done, int timeoutMs = 8000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            Requests()->ManageRequests(false);
            Events()->DispatchEvents();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    bool WaitDisconnected() {
        return Pump([] { return !Connection()->IsConnected(); });
    }

    ConnectionManagerTestPeer peer() { return ConnectionManagerTestPeer(*Connection()); }

    testsupport::ScopedWorkingDirectory directory;
    std::unique_ptr<halvaron_service::Service> service;
    RecordingListener listener;
};

}  // namespace

// What the end-to-end tests of the client share: the local service on a free loopback port,
// a game directory whose "Halvaron.conf" names it, and the shared library loaded as a game
// loads it, with recorders for the four callbacks.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HalvaronService.h"
#include "halvaron/halvaron.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Every result of one callback id, copied as it arrives.
template <typename Block>
class Recorder : public CHalvaronCallbackBase {
public:
    void OnCallback(void* data) override {
        results.push_back(*static_cast<const Block*>(data));
        times.push_back(Clock::now());
    }
    std::vector<Block> results;
    std::vector<Clock::time_point> times;
};

struct Library {
    void* handle = nullptr;
    bool (*Init)(const char*) = nullptr;
    void (*Shutdown)() = nullptr;
    void (*RegisterCallback)(CHalvaronCallbackBase*, int) = nullptr;
    void (*UnregisterCallback)(CHalvaronCallbackBase*, int) = nullptr;
    bool (*RunCallbacks)() = nullptr;
    void* (*CreateInterface)(const char*, int*) = nullptr;

    bool Load() {
        handle = dlopen(HALVARON_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            return false;
        }
        Init = reinterpret_cast<decltype(Init)>(dlsym(handle, "HalvaronAPI_Init"));
        Shutdown = reinterpret_cast<decltype(Shutdown)>(dlsym(handle, "HalvaronAPI_Shutdown"));
        RegisterCallback = reinterpret_cast<decltype(RegisterCallback)>(
            dlsym(handle, "HalvaronAPI_RegisterCallback"));
        UnregisterCallback = reinterpret_cast<decltype(UnregisterCallback)>(
            dlsym(handle, "HalvaronAPI_UnregisterCallback"));
        RunCallbacks =
            reinterpret_cast<decltype(RunCallbacks)>(dlsym(handle, "HalvaronAPI_RunCallbacks"));
        CreateInterface =
            reinterpret_cast<decltype(CreateInterface)>(dlsym(handle, "CreateInterface"));
        return Init && Shutdown && RegisterCallback && UnregisterCallback && RunCallbacks &&
               CreateInterface;
    }
};

// One game session: a service, a game directory and the library, all of this process.
class ClientTest : public ::testing::Test {
protected:
    // Starts the service with `options` (port 0) and initialises the library against it.
    void Start(halvaron_service::Options options = halvaron_service::Options(),
               const char* const* initDirectory = nullptr) {
        options.port = 0;
        if (!options.log) {
            options.log = [](const std::string&) {};
        }
        m_service.reset(new halvaron_service::Service(options));
        std::string error;
        ASSERT_TRUE(m_service->Start(&error)) << error;
        StartLibrary("127.0.0.1:" + std::to_string(m_service->Port()), initDirectory);
    }
    // Initialises the library with `server` in "Halvaron.conf" and no service started here.
    // `initDirectory`, when given, is what HalvaronAPI_Init gets instead of the game directory.
    void StartLibrary(const std::string& server, const char* const* initDirectory = nullptr) {
        char pattern[] = "/tmp/halvaron-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_gameDir = pattern;
        std::ofstream(m_gameDir + "/Halvaron.conf", std::ios::binary) << server;
        ASSERT_TRUE(m_library.Load()) << dlerror();
        int rc = -1;
        user = static_cast<IHalvaronUser*>(m_library.CreateInterface("HalvaronUser001", &rc));
        stats = static_cast<IHalvaronUserStats*>(
            m_library.CreateInterface("HalvaronUserStats001", &rc));
        ASSERT_TRUE(user && stats);
        m_library.RegisterCallback(&authenticated, CALLBACK_AUTHENTICATE_RESULT);
        m_library.RegisterCallback(&linked, CALLBACK_LINK_ACCOUNT_RESULT);
        m_library.RegisterCallback(&received, CALLBACK_USERSTATS_RECEIVED);
        m_library.RegisterCallback(&stored, CALLBACK_USERSTATS_STORED);
        ASSERT_TRUE(m_library.Init(initDirectory ? *initDirectory : m_gameDir.c_str()));
    }
    void TearDown() override {
        if (m_library.handle && !m_unloaded) {
            if (!m_shutDown) {
                Shutdown();
            }
            m_library.UnregisterCallback(&authenticated, CALLBACK_AUTHENTICATE_RESULT);
            m_library.UnregisterCallback(&linked, CALLBACK_LINK_ACCOUNT_RESULT);
            m_library.UnregisterCallback(&received, CALLBACK_USERSTATS_RECEIVED);
            m_library.UnregisterCallback(&stored, CALLBACK_USERSTATS_STORED);
        }
        if (m_service) {
            m_service->Stop();
        }
        if (!m_gameDir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_gameDir, ignored);
        }
    }
    // Shuts down, then runs one last frame, as a game does after its shutdown.
    void Shutdown() {
        m_library.Shutdown();
        m_library.RunCallbacks();
        m_shutDown = true;
    }

    // Runs game frames (every 10 ms) until `done` gives true or `seconds` pass; its result.
    bool RunUntil(const std::function<bool()>& done, double seconds = 20.0) {
        const Clock::time_point start = Clock::now();
        while (!done()) {
            if (Seconds(start) > seconds) {
                return false;
            }
            Frame();
        }
        return true;
    }
    void RunFor(double seconds) {
        RunUntil([] { return false; }, seconds);
    }
    void Frame() {
        m_library.RunCallbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Logs on with `key` and waits for the result.
    void LogOn(const std::string& key) {
        ASSERT_TRUE(user->LogOn(key.c_str()));
        ASSERT_TRUE(RunUntil([&] { return !authenticated.results.empty(); }));
    }
    void FetchStats() {
        const size_t before = received.results.size();
        ASSERT_TRUE(stats->RequestCurrentStats());
        ASSERT_TRUE(RunUntil([&] { return received.results.size() > before; }));
    }
    // Waits until the service has no connection open, that is after the idle disconnect.
    bool WaitIdle(double seconds = 10.0) {
        return RunUntil([&] { return m_service->OpenConnections() == 0; }, seconds);
    }
    // The request lines of a type and subtype that the service received.
    std::vector<halvaron_service::RequestRecord> Received(const std::string& type,
                                                          const std::string& subtype) const {
        std::vector<halvaron_service::RequestRecord> out;
        for (const auto& request : m_service->Requests()) {
            if (request.tokens.size() >= 3 && request.tokens[0] == type &&
                request.tokens[2] == subtype) {
                out.push_back(request);
            }
        }
        return out;
    }
    halvaron_service::Player Player(const std::string& key) const {
        halvaron_service::Player player;
        EXPECT_TRUE(m_service->GetPlayer(key, player));
        return player;
    }
    static float ServiceValue(const halvaron_service::Player& player, const std::string& name) {
        for (const auto& stat : player.stats) {
            if (stat.name == name) {
                return stat.value;
            }
        }
        ADD_FAILURE() << "the service has no statistic " << name;
        return -1.0f;
    }

    std::unique_ptr<halvaron_service::Service> m_service;
    Library m_library;
    std::string m_gameDir;
    bool m_shutDown = false;
    bool m_unloaded = false;
    IHalvaronUser* user = nullptr;
    IHalvaronUserStats* stats = nullptr;
    Recorder<AuthenticateResult_t> authenticated;
    Recorder<LinkAccountResult_t> linked;
    Recorder<UserStatsReceived_t> received;
    Recorder<UserStatsStored_t> stored;
};

}  // namespace e2e

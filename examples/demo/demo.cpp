// A small host game: loads the client library, plays one session against the service and
// prints every callback as it arrives. Exits with 0 only when every expected result came.
//
//   halvaron-demo [--library PATH] [--game-dir DIR] [--server HOST:PORT] [--key KEY]
//                 [--account NAME --password TEXT] [--name NAME] [--service-state FILE]
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvaron/halvaron.h"

#ifndef HALVARON_CLIENT_LIBRARY
#if defined(_WIN32)
// Plays a scripted session in which main fills Options and Demo::Run carries out the steps. A step
// queues a request in the library, then WaitFor runs frames until the matching Callback object has
// counted one more arrival. Callbacks arrive inside RunCallbacks on this same thread, so the
// counters need no locks. Failed expectations go through Check into m_failures, which decides
// between exit codes 0 and 1, while a set-up that fails ends with 2. The order at the end matters:
// shut down, run a last frame, unregister, unload, and only then list the logs.
#define HALVARON_CLIENT_LIBRARY "halvaron_client.dll"
#else
// Without a slash in the name, dlopen searches the loader's library paths, not the current
// directory; --library can give a full path.
#define HALVARON_CLIENT_LIBRARY "libhalvaron_client.so"
#endif
#endif

namespace {

// main writes the string members through a pointer chosen by option name, so a new string option
// needs a member here and a branch there. The defaults apply to whatever the command line leaves
// out.
struct Options {
    std::string library = HALVARON_CLIENT_LIBRARY;
    std::string gameDir = "demo-game";
    // Goes unchanged into Halvaron.conf, which the library looks for in its game directory.
    std::string server = "127.0.0.1:22052";
    std::string key = "KEY-DEMO";
    std::string account = "demo-account";
    std::string password = "demo-password";
    std::string name = "Demo Player";
    // Empty means that ShowServiceState is skipped and adds no failure.
    std::string serviceState;
    // Seconds allowed for a single wait, not for the whole session; no option sets it.
    double timeout = 30.0;
};

// The six exports, looked up by name as a game does after loading the library.
struct Library {
#if defined(_WIN32)
    HMODULE handle = nullptr;
#else
    void* handle = nullptr;
#endif
    // These signatures must match the exports in HalvaronAPI.h: Find casts the looked-up address
    // to the member's type, and the compiler cannot compare the two.
    bool (*Init)(const char*) = nullptr;
    void (*Shutdown)() = nullptr;
    void (*RegisterCallback)(CHalvaronCallbackBase*, int) = nullptr;
    void (*UnregisterCallback)(CHalvaronCallbackBase*, int) = nullptr;
    bool (*RunCallbacks)() = nullptr;
    void* (*CreateInterface)(const char*, int*) = nullptr;

    bool Load(const std::string& path) {
#if defined(_WIN32)
        handle = LoadLibraryA(path.c_str());
        if (!handle) {
            std::fprintf(stderr, "cannot load %s: error %lu\n", path.c_str(), GetLastError());
            return false;
        }
#else
        // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails
        // the load rather than a later call. RTLD_LOCAL keeps its symbols from serving libraries
        // loaded afterwards.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
#endif
        // The chain stops at the first export not found, so one missing name is printed and the
        // later pointers stay null.
        return Find(Init, "HalvaronAPI_Init") && Find(Shutdown, "HalvaronAPI_Shutdown") &&
               Find(RegisterCallback, "HalvaronAPI_RegisterCallback") &&
               Find(UnregisterCallback, "HalvaronAPI_UnregisterCallback") &&
               Find(RunCallbacks, "HalvaronAPI_RunCallbacks") &&
               Find(CreateInterface, "CreateInterface");
    }
    // After this the function pointers and the interface objects point into unmapped code,
    // although they are not reset. Nothing may be called through them any more.
    void Unload() {
#if defined(_WIN32)
        FreeLibrary(handle);
#else
        dlclose(handle);
#endif
        handle = nullptr;
    }
    // F is deduced from the member passed in, which gives the cast its target type without naming
    // it at each call.
    template <typename F>
    bool Find(F& function, const char* name) {
#if defined(_WIN32)
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
#else
        function = reinterpret_cast<F>(dlsym(handle, name));
#endif
        if (!function) {
            std::fprintf(stderr, "the library lacks %s\n", name);
        }
        return function != nullptr;
    }
};

// Seconds on a clock that does not jump when the system time is changed. Its start is arbitrary,
// so only differences between two calls mean anything.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Records each callback of one id as it arrives and prints it with its data.
class Callback : public CHalvaronCallbackBase {
public:
    // Both functions get an untyped pointer and cast it themselves, so the id must be the one
    // whose data block they expect; a mismatch would compile and read the wrong structure.
    Callback(int id, std::function<std::string(const void*)> describe,
             std::function<bool(const void*)> good)
        : m_id(id), m_describe(describe), m_good(good) {}

    // The data block is valid only during this call. The text and the verdict are therefore taken
    // from it at once, and the pointer is not kept.
    void OnCallback(void* data) override {
        // Counting arrivals rather than setting a flag lets the same object serve several waits,
        // as m_received does for two statistics requests.
        ++m_count;
        m_lastGood = m_good(data);
        std::printf("  <- callback %d %s\n", m_id, m_describe(data).c_str());
        std::fflush(stdout);
    }
    int Id() const { return m_id; }
    int Count() const { return m_count; }
    bool LastGood() const { return m_lastGood; }

private:
    int m_id;
    std::function<std::string(const void*)> m_describe;
    std::function<bool(const void*)> m_good;
    int m_count = 0;
    bool m_lastGood = false;
};

class Demo {
public:
    explicit Demo(const Options& options) : m_options(options) {}
    int Run();

private:
    // Runs frames until the callback has arrived once more, or the time-out passes.
    bool WaitFor(const Callback& callback, const char* what);
    // One game frame: callbacks are delivered only here during the session, so nothing arrives
    // unless frames run. At 16 ms or more each, a 30 s wait makes at most about 1875 of them.
    void Frame() {
        m_library.RunCallbacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    void Step(const char* text) {
        std::printf("\n== %s\n", text);
        std::fflush(stdout);
    }
    // Hands `ok` back so that a caller can both record the result and branch on it. A failure is
    // counted and the session goes on, unless the caller stops it.
    bool Check(bool ok, const std::string& what) {
        std::printf("  %s %s\n", ok ? "ok:    " : "FAILED:", what.c_str());
        if (!ok) {
            ++m_failures;
        }
        return ok;
    }
    void PrintTables();
    void Play();
    bool PrepareGameDir();
    void ShowServiceState();
    void ShowLogs();

    Options m_options;
    Library m_library;
    // Both interface objects belong to the library: they are not deleted here and must not be used
    // after Unload.
    IHalvaronUser* m_user = nullptr;
    IHalvaronUserStats* m_stats = nullptr;
    // Absolute, because HalvaronAPI_Init changes the working directory and a relative path would
    // then lead elsewhere when ShowLogs uses it.
    std::string m_gameDir;
    int m_failures = 0;

    // The four callback objects are members because the library is given their addresses: they
    // must stay in place until Run has unregistered them.
    Callback m_authenticated{
        CALLBACK_AUTHENTICATE_RESULT,
        [](const void* data) {
            auto* r = static_cast<const AuthenticateResult_t*>(data);
            return "AuthenticateResult_t { m_nResult = " + std::to_string(r->m_nResult) +
                   ", m_lValue1 = " + std::to_string(r->m_lValue1) +
                   ", m_lValue2 = " + std::to_string(r->m_lValue2) + " }";
        },
        [](const void* data) {
            return static_cast<const AuthenticateResult_t*>(data)->m_nResult == 1;
        }};
    Callback m_linked{
        CALLBACK_LINK_ACCOUNT_RESULT,
        [](const void* data) {
            return "LinkAccountResult_t { m_nResult = " +
                   std::to_string(static_cast<const LinkAccountResult_t*>(data)->m_nResult) + " }";
        },
        [](const void* data) {
            return static_cast<const LinkAccountResult_t*>(data)->m_nResult == 1;
        }};
    Callback m_received{
        CALLBACK_USERSTATS_RECEIVED,
        [](const void* data) {
            return std::string("UserStatsReceived_t { m_bSuccess = ") +
                   (static_cast<const UserStatsReceived_t*>(data)->m_bSuccess ? "true" : "false") +
                   " }";
        },
        [](const void* data) { return static_cast<const UserStatsReceived_t*>(data)->m_bSuccess; }};
    Callback m_stored{
        CALLBACK_USERSTATS_STORED,
        [](const void* data) {
            return std::string("UserStatsStored_t { m_bSuccess = ") +
                   (static_cast<const UserStatsStored_t*>(data)->m_bSuccess ? "true" : "false") +
                   " }";
        },
        [](const void* data) { return static_cast<const UserStatsStored_t*>(data)->m_bSuccess; }};
};

bool Demo::WaitFor(const Callback& callback, const char* what) {
    // Reading the count after the request was queued loses no answer, since delivery happens only
    // inside Frame. For the second statistics request the count is already 1, and the wait ends
    // when it becomes 2.
    const int before = callback.Count();
    const double deadline = Now() + m_options.timeout;
    while (callback.Count() == before && Now() < deadline) {
        Frame();
    }
    // Tests the count, not the clock, so an answer delivered by the last frame still counts even
    // if the deadline passed during that frame.
    if (callback.Count() == before) {
        return Check(false, std::string(what) + ": callback " + std::to_string(callback.Id()) +
                                " did not arrive");
    }
    // An answer that arrives but reports failure is a failed check too; callers get true only for
    // arrival with success.
    return Check(callback.LastGood(),
                 std::string(what) + ": callback " + std::to_string(callback.Id()) +
                     (callback.LastGood() ? " with success" : " reports a failure"));
}

std::string Number(float value) {
    char text[32];
    // %g gives six significant digits and drops trailing zeros: 6.0 prints as "6", 1234567 as
    // "1.23457e+06".
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

const char* TypeName(int type) {
    switch (type) {
        // EStatType has no names for 1 and 2. Play also relies on 1 meaning an integer statistic,
        // so change both places together.
        case 1:
            return "integer";
        case 2:
            return "float";
        case STAT_TYPE_AVERAGE_RATE:
            return "average rate";
        case STAT_TYPE_ACHIEVEMENT_PROGRESS:
            return "achievement progress";
        // The service may send types beyond the named ones, so an unknown number is shown and not
        // treated as an error.
        default:
            return "other";
    }
}

void Demo::PrintTables() {
    const unsigned numStats = m_stats->GetNumStats();
    std::printf("  %-3s %-28s %-21s %12s\n", "#", "statistic", "type", "value");
    for (unsigned i = 0; i < numStats; ++i) {
        // Copy the name: returned texts live only until the next call.
        const std::string name = m_stats->GetStatName(i);
        const int type = m_stats->GetStatType(name.c_str());
        float value = 0.0f;
        const bool known = m_stats->GetStat(name.c_str(), &value);
        // The temporary string from Number lives until the whole printf call has ended, so its
        // c_str() is still valid while it is printed.
        std::printf("  %-3u %-28s %-21s %12s\n", i, name.c_str(), TypeName(type),
                    known ? Number(value).c_str() : "-");
    }
    const unsigned numAchievements = m_stats->GetNumAchievements();
    std::printf("\n  %-3s %-28s %s\n", "#", "achievement", "achieved");
    for (unsigned i = 0; i < numAchievements; ++i) {
        const std::string name = m_stats->GetAchievementName(i);
        // Starts as false, so a lookup that fails without setting it prints "no".
        bool achieved = false;
        m_stats->GetAchievement(name.c_str(), &achieved);
        std::printf("  %-3u %-28s %s\n", i, name.c_str(), achieved ? "yes" : "no");
    }
    std::fflush(stdout);
}

bool Demo::PrepareGameDir() {
    std::error_code error;
    std::filesystem::create_directories(m_options.gameDir, error);
    // canonical needs an existing path, so the directory is created first. It also overwrites
    // `error`, so the test below judges whether the path can be resolved, not whether it had to be
    // created.
    const std::filesystem::path resolved = std::filesystem::canonical(m_options.gameDir, error);
    if (error) {
        std::fprintf(stderr, "cannot use the game directory %s\n", m_options.gameDir.c_str());
        return false;
    }
    m_gameDir = resolved.string();
    // Must be written before HalvaronAPI_Init, which makes this directory current and starts the
    // connection manager. Truncation removes the server of an earlier run.
    std::ofstream conf(m_gameDir + "/Halvaron.conf", std::ios::binary | std::ios::trunc);
    conf << m_options.server;
    return static_cast<bool>(conf);
}

void Demo::ShowServiceState() {
    if (m_options.serviceState.empty()) {
        return;
    }
    Step("What the service now holds for the player");
    // The service rewrites its state file after every change: one "player KEY: ..." line per
    // player, followed by its statistics, each on a line of its own indented by two blanks.
    std::ifstream in(m_options.serviceState, std::ios::binary);
    std::string line;
    bool inPlayer = false;
    bool found = false;
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test without searching the rest.
        if (line.rfind("player ", 0) == 0) {
            // The colon ends the key, so "KEY-1" does not match a line for "KEY-10". A line for
            // another player sets this back to false and ends the printing.
            inPlayer = line.rfind("player " + m_options.key + ":", 0) == 0;
            found = found || inPlayer;
        }
        // Indented statistics lines leave inPlayer as it was, so they are printed along with the
        // player line above them.
        if (inPlayer) {
            std::printf("  %s\n", line.c_str());
        }
    }
    // A file that cannot be opened gives no lines, so it ends here as a failed check as well.
    Check(found, "the service's state file " + m_options.serviceState + " holds the player");
}

void Demo::ShowLogs() {
    Step("The library's logs (in the game directory)");
    for (const char* file : {"halvaronClientErrorlog.txt", "halvaronClientWarninglog.txt",
                             "memory.log", "memleaks.log"}) {
        const std::string path = m_gameDir + "/" + file;
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (!error) {
            std::printf("  %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(size));
        } else {
            std::printf("  %s (not written)\n", path.c_str());
        }
    }
    std::printf(
        "  memleaks.log lists one block after a session that connected, as expected: Crypto++'s\n"
        "  OAEP encoding object (owner CryptoUtils.cpp ... MakeOaepEncoding), kept by Crypto++\n"
        "  for the whole process\n");
}

// Changes one statistic of each of three types, stores them, then fetches the list again and
// compares. It needs a logged-on player and a list already received, since the candidates come
// from that list.
void Demo::Play() {
    struct Expected {
        std::string name;
        float value;
    };
    // Collects what the library held after each change, to be compared once the service has sent
    // its own values.
    std::vector<Expected> expected;
    // An empty name means that no candidate was found; the first match of each type fills its name
    // and later ones are passed over.
    std::string counter, progress, achievement, rate;
    for (unsigned i = 0; i < m_stats->GetNumStats(); ++i) {
        const std::string name = m_stats->GetStatName(i);
        const int type = m_stats->GetStatType(name.c_str());
        // Starts as true so that a progress statistic is chosen only if the lookup succeeds and
        // clears it. The size test before it matters: without it, size() - 5 would wrap round for
        // a shorter name. A name of 12 characters gives an achievement name of 7.
        bool achieved = true;
        if (type == 1 && counter.empty()) {
            counter = name;
        } else if (type == STAT_TYPE_AVERAGE_RATE && rate.empty()) {
            rate = name;
        } else if (type == STAT_TYPE_ACHIEVEMENT_PROGRESS && progress.empty() && name.size() > 5 &&
                   m_stats->GetAchievement(name.substr(0, name.size() - 5).c_str(), &achieved) &&
                   !achieved) {
            progress = name;
            achievement = name.substr(0, name.size() - 5);
        }
    }

    Step("Change the statistics");
    if (Check(!counter.empty(), "an integer statistic to count up")) {
        int value = 0;
        m_stats->GetStat(counter.c_str(), &value);
        Check(m_stats->SetStat(counter.c_str(), value + 1),
              "SetStat(\"" + counter + "\", " + std::to_string(value + 1) + ")");
        // The cast to float is exact for whole numbers up to 16777216; beyond that the comparison
        // tolerance absorbs the rounding.
        expected.push_back({counter, static_cast<float>(value + 1)});
    }
    if (Check(!progress.empty(), "an achievement-progress statistic not yet achieved")) {
        // The interface gives no maximum: count up until the achievement unlocks.
        int value = 0;
        m_stats->GetStat(progress.c_str(), &value);
        bool achieved = false;
        // The limit ends the loop if the achievement never unlocks; the check below then fails
        // instead of the demo hanging.
        for (int step = 0; step < 1000000 && !achieved; ++step) {
            // `value` has to be an int: only the int form of SetStat unlocks the achievement at
            // the maximum, and a float argument would select the other overload.
            m_stats->SetStat(progress.c_str(), ++value);
            m_stats->GetAchievement(achievement.c_str(), &achieved);
        }
        float reached = 0.0f;
        // Reads back what the library holds, so the later comparison uses its stored value and not
        // the loop counter.
        m_stats->GetStat(progress.c_str(), &reached);
        Check(achieved, "SetStat(\"" + progress + "\", " + std::to_string(value) +
                            ") reached the maximum and unlocked \"" + achievement + "\"");
        expected.push_back({progress, reached});
    }
    if (Check(!rate.empty(), "an average-rate statistic")) {
        float before = 0.0f;
        m_stats->GetStat(rate.c_str(), &before);
        // The new value is (old + 120 / 10.0) / 2, so 0 becomes 6 and 8 becomes 10.
        Check(m_stats->UpdateAverageRateStat(rate.c_str(), 120, 10.0),
              "UpdateAverageRateStat(\"" + rate + "\", 120, 10.0): 120 in 10 s");
        float after = 0.0f;
        m_stats->GetStat(rate.c_str(), &after);
        std::printf("  %s: %g -> %g\n", rate.c_str(), before, after);
        expected.push_back({rate, after});
    }

    Step("Store");
    Check(m_stats->StoreStats(), "StoreStats queued");
    // The result is not tested here because a failure is already counted; the list is requested
    // again either way.
    WaitFor(m_stored, "store");

    Step("Request the statistics again: what the service now sends");
    Check(m_stats->RequestCurrentStats(), "RequestCurrentStats queued");
    // Without a fresh list the comparisons below would only read back the values set locally and
    // prove nothing about the service.
    if (!WaitFor(m_received, "statistics")) {
        return;
    }
    PrintTables();
    for (const Expected& e : expected) {
        float value = 0.0f;
        const bool known = m_stats->GetStat(e.name.c_str(), &value);
        // The tolerance is relative for large values and absolute below 1: 0.02 for 200, but
        // 0.0001 for 0.5.
        Check(known && std::fabs(value - e.value) <= 1e-4f * std::fmax(1.0f, std::fabs(e.value)),
              e.name + " is " + Number(e.value) + " at the service");
    }
    if (!achievement.empty()) {
        bool achieved = false;
        Check(m_stats->GetAchievement(achievement.c_str(), &achieved) && achieved,
              "\"" + achievement + "\" achieved at the service");
    }
}

int Demo::Run() {
    Step("Load the library");
    // The library is tried first, so if it cannot be loaded no game directory is created and no
    // configuration is written.
    if (!m_library.Load(m_options.library) || !PrepareGameDir()) {
        return 2;
    }
    std::printf("  %s\n  game directory %s, server %s\n", m_options.library.c_str(),
                m_gameDir.c_str(), m_options.server.c_str());

    // Registration works from load on, before HalvaronAPI_Init.
    for (Callback* callback : {&m_authenticated, &m_linked, &m_received, &m_stored}) {
        m_library.RegisterCallback(callback, callback->Id());
    }
    int rc = -1;
    m_user = static_cast<IHalvaronUser*>(
        m_library.CreateInterface(HALVARON_USER_INTERFACE_VERSION, &rc));
    m_stats = static_cast<IHalvaronUserStats*>(
        m_library.CreateInterface(HALVARON_USERSTATS_INTERFACE_VERSION, &rc));
    // The pointers decide whether the interfaces exist; rc is only passed along and not read.
    if (!m_user || !m_stats) {
        std::fprintf(stderr, "the library lacks its interfaces\n");
        return 2;
    }
    if (!Check(m_library.Init(m_gameDir.c_str()), "HalvaronAPI_Init")) {
        return 2;
    }

    Step("Log on");
    Check(m_user->LogOn(m_options.key.c_str()), "LogOn(\"" + m_options.key + "\") queued");
    // A failed log-on skips the steps that need one but still goes through the shutdown below, so
    // the callbacks are unregistered and the logs shown.
    if (WaitFor(m_authenticated, "log-on")) {
        Check(m_user->IsLoggedOn(), "IsLoggedOn");
        std::printf("  account linked: %s\n", m_user->IsAccountLinked() ? "yes" : "no");

        Step("Link the account");
        Check(m_user->LinkAccount(m_options.account.c_str(), m_options.password.c_str()),
              "LinkAccount queued");
        WaitFor(m_linked, "account link");
        Check(m_user->IsAccountLinked(), "IsAccountLinked");

        Step("Set the in-game name (goes out with the next request)");
        // Set before the statistics request so that this request can carry the name. No callback
        // follows, so there is nothing to wait for.
        Check(m_user->SetIngameName(m_options.name.c_str()),
              "SetIngameName(\"" + m_options.name + "\")");

        Step("Request the statistics");
        Check(m_stats->RequestCurrentStats(), "RequestCurrentStats queued");
        if (WaitFor(m_received, "statistics")) {
            PrintTables();
            Play();
        }
    }

    Step("Shut down");
    const double start = Now();
    // Can block for a while: the library waits up to 2 s for a connection and then sleeps another
    // 500 ms before stopping its connection thread.
    m_library.Shutdown();
    std::printf("  HalvaronAPI_Shutdown took %.2f s\n", Now() - start);
    // One last frame delivers what arrived while the library shut down.
    m_library.RunCallbacks();
    // Has to come before Unload, because UnregisterCallback is itself code in the library.
    for (Callback* callback : {&m_authenticated, &m_linked, &m_received, &m_stored}) {
        m_library.UnregisterCallback(callback, callback->Id());
    }
    ShowServiceState();
    // Unloading writes the memory tracker's leak report.
    m_library.Unload();
    ShowLogs();

    std::printf("\n%s\n", m_failures == 0 ? "Demo finished: every expected result arrived."
                                          : "Demo FAILED: see the lines marked FAILED above.");
    return m_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null when the option is the last argument, which leads to the usage text below.
        // Otherwise the next argument is taken as it stands, even if it begins with dashes.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::string* target = nullptr;
        if (arg == "--library") {
            target = &options.library;
        } else if (arg == "--game-dir") {
            target = &options.gameDir;
        } else if (arg == "--server") {
            target = &options.server;
        } else if (arg == "--key") {
            target = &options.key;
        } else if (arg == "--account") {
            target = &options.account;
        } else if (arg == "--password") {
            target = &options.password;
        } else if (arg == "--name") {
            target = &options.name;
        } else if (arg == "--service-state") {
            target = &options.serviceState;
        }
        // An unknown option leaves `target` null, so it ends the same way as a missing value:
        // usage text and exit code 2, before anything is loaded.
        if (!target || !value) {
            std::fprintf(stderr,
                         "usage: %s [--library PATH] [--game-dir DIR] [--server HOST:PORT] "
                         "[--key KEY] [--account NAME] [--password TEXT] [--name NAME] "
                         "[--service-state FILE]\n",
                         argv[0]);
            return 2;
        }
        *target = value;
        // Skips the value just used; together with the loop's own step, i moves by two for each
        // option.
        ++i;
    }
    Demo demo(options);
    return demo.Run();
}

// A small game built from the Windows package alone: logs the player on against the local
// service, reads the statistics and shuts down. It needs no C runtime, so that clang's MSVC
// target builds it without a Windows SDK. Exit code 0: every step worked; otherwise the step
// that failed. Halvaron.conf in the working directory names the service.
#include <halvaron/halvaron.h>

extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

namespace {

struct LogOnResult : CHalvaronCallbackBase {
    void OnCallback(void* data) override {
        const AuthenticateResult_t* result = static_cast<const AuthenticateResult_t*>(data);
        code = result->m_nResult;
        value1 = result->m_lValue1;
        arrived = true;
    }
    bool arrived = false;
    int code = 0;
    int value1 = 0;
};

struct StatsResult : CHalvaronCallbackBase {
    void OnCallback(void* data) override {
        success = static_cast<const UserStatsReceived_t*>(data)->m_bSuccess;
        arrived = true;
    }
    bool arrived = false;
    bool success = false;
};

// Game frames every 10 ms until `arrived`, at most 20 s.
bool WaitFor(const bool& arrived) {
    for (int frame = 0; frame < 2000 && !arrived; ++frame) {
        HalvaronAPI_RunCallbacks();
        Sleep(10);
    }
    return arrived;
}

int Play() {
    IHalvaronUser* user = static_cast<IHalvaronUser*>(CreateInterface("HalvaronUser001", nullptr));
    IHalvaronUserStats* stats =
        static_cast<IHalvaronUserStats*>(CreateInterface("HalvaronUserStats001", nullptr));
    if (!user || !stats) {
        return 2;
    }
    LogOnResult logOn;
    StatsResult received;
    HalvaronAPI_RegisterCallback(&logOn, CALLBACK_AUTHENTICATE_RESULT);
    HalvaronAPI_RegisterCallback(&received, CALLBACK_USERSTATS_RECEIVED);
    int failed = 0;
    if (!HalvaronAPI_Init(".")) {
        failed = 3;
    } else if (!user->LogOn("KEY-LINKED") || !WaitFor(logOn.arrived)) {
        failed = 4;
    } else if (logOn.code != 1 || logOn.value1 != 1001) {
        failed = 5;
    } else if (!stats->RequestCurrentStats() || !WaitFor(received.arrived) || !received.success) {
        failed = 6;
    } else if (stats->GetNumStats() == 0) {
        failed = 7;
    }
    HalvaronAPI_Shutdown();
    HalvaronAPI_UnregisterCallback(&logOn, CALLBACK_AUTHENTICATE_RESULT);
    HalvaronAPI_UnregisterCallback(&received, CALLBACK_USERSTATS_RECEIVED);
    return failed;
}

}  // namespace

#if defined(_MSC_VER)
// Without the C runtime the program starts here, and a pure virtual call has no handler.
extern "C" void __cdecl GameStart() {
    ExitProcess(Play());
}
extern "C" int __cdecl _purecall() {
    ExitProcess(9);
    return 0;
}
#else
int main() {
    return Play();
}
#endif

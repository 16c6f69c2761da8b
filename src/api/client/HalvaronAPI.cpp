// The library's exported life-cycle functions and its global objects, defined here in the
// order in which they are built at load (and destroyed in reverse at unload).
#include <cstdlib>
#include <fstream>

#include "Diagnostics.h"
#include "EventManager.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronCallbacks.h"
#include "HalvaronConnectionManager.h"
#include "HalvaronUser.h"
#include "MemoryTracker.h"
#include "NetAddress.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronrequestmanager.h"
#include "halvaronuserstats.h"

std::ofstream g_ErrorLog;
std::ofstream g_WarningLog;
CMemoryTrackerInit g_MemoryTrackerInit;
CEventManager g_EventManager;
// Takes in a newly received statistics list at the start of each delivery.
CHalvaronCallbackManager g_CallbackManager(HalvaronUserStatsTakeIn);
CHalvaronUser g_HalvaronUser;
CInterfaceEntry g_HalvaronUserEntry(GetHalvaronUser, HALVARON_USER_INTERFACE_VERSION);
CHalvaronUserStats g_HalvaronUserStats;
CInterfaceEntry g_HalvaronUserStatsEntry(GetHalvaronUserStats,
                                         HALVARON_USERSTATS_INTERFACE_VERSION);
CHalvaronUserStats::StatRecord_t g_EmptyStatRecord = {0, "", 0.0f, 0.0f, STAT_TYPE_NONE, false};
// Hands every answer line to the user object.
CHalvaronRequestManager g_RequestManager(HalvaronUserOnPacket);
// Launches the connection thread: last, once every other object exists.
CHalvaronConnectionManager g_ConnectionManager;

bool HalvaronAPI_Init(const char* directory) {
    // One start per load: the connection thread has ended with the shutdown.
    if (CSingleton<CHalvaronRequestManager>::ms_pInstance->IsClosed()) {
        return false;
    }
    // A directory that cannot be entered leaves the working directory as it was.
    if (directory) {
        _chdir(directory);
    }
    InitLogFiles("halvaronClient");
    if (!NetStartup()) {
        return false;
    }
    CSingleton<IHalvaronConnectionManager>::ms_pInstance->Init();
    // Request ids are drawn from this generator.
    std::srand(GetTickCount());
    return true;
}

void HalvaronAPI_Shutdown() {
    CHalvaronRequestManager* requests = CSingleton<CHalvaronRequestManager>::ms_pInstance;
    if (requests->IsClosed()) {
        return;
    }
    SET_ALLOCATION_OWNER();
    CHalvaronDaemonRequest* request = new CHalvaronDaemonRequest(DAEMON_REQUEST_DISCONNECT);
    request->AddArgument("1");
    requests->PushRequest(request);
    // Waits up to 2 s for a connection; the final disconnect goes out once the server accepts.
    requests->ManageRequests(true);
    // From here on nothing is queued: no request could be sent any more.
    requests->Close();
    Sleep(500);
    CSingleton<IHalvaronConnectionManager>::ms_pInstance->Shutdown();
    NetCleanup();
    CloseLogFiles();
}

// The library's exported life-cycle functions and its global objects, defined here in the
// order in which they are built at load (and destroyed in reverse at unload).
#include <fstream>

#include "Diagnostics.h"
#include "HalvaronCallbacks.h"
#include "MemoryTracker.h"
#include "halvaronrequestmanager.h"

std::ofstream g_ErrorLog;
std::ofstream g_WarningLog;
CMemoryTrackerInit g_MemoryTrackerInit;
// g_EventManager comes here, between the memory tracker's start step and the callback manager.
CHalvaronCallbackManager g_CallbackManager;
// g_HalvaronUser, g_HalvaronUserStats and g_EmptyStatRecord come here.
// Once the user object exists: g_RequestManager(&HandAnswerLine), with a function that passes
// each answer line to g_HalvaronUser.OnPacket.
CHalvaronRequestManager g_RequestManager;

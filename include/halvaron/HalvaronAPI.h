// What a game includes to use the library: the exported functions, the callback base class,
// the callback ids and their data blocks.
#pragma once

#include <cstddef>
#include <cstdint>

// HALVARON_CALL: the exports are cdecl, also in a game whose compiler defaults to another
// calling convention (MSVC's /Gz, /Gr or /Gv).
#if defined(_WIN32)
#if defined(HALVARON_BUILDING_LIBRARY)
#define HALVARON_API extern "C" __declspec(dllexport)
#else
#define HALVARON_API extern "C" __declspec(dllimport)
#endif
#define HALVARON_CALL __cdecl
#else
#define HALVARON_API extern "C" __attribute__((visibility("default")))
#define HALVARON_CALL
#endif

// The game derives its callback objects from this class. The library calls only OnCallback,
// on the game's thread inside HalvaronAPI_RunCallbacks, with the result's data block.
// OnCallback must not let an exception out: the Windows DLL has a C++ runtime of its own, and
// an exception of a game built with MSVC cannot be caught inside it (the game ends).
class CHalvaronCallbackBase {
public:
    virtual void OnCallback(void* data) = 0;

protected:
    // The library never deletes a callback object. Not virtual: it adds no slot to the table.
    ~CHalvaronCallbackBase() = default;
};

// Returns the library object registered under `version` ("HalvaronUser001",
// "HalvaronUserStats001"), or null. `returnCode`, when not null, receives 0 or 1.
HALVARON_API void* HALVARON_CALL CreateInterface(const char* version, int* returnCode);

HALVARON_API void HALVARON_CALL HalvaronAPI_RegisterCallback(CHalvaronCallbackBase* callback,
                                                             int callbackId);
HALVARON_API void HALVARON_CALL HalvaronAPI_UnregisterCallback(CHalvaronCallbackBase* callback,
                                                               int callbackId);
// Delivers waiting results, drives the requests and dispatches events; call it every frame,
// from one thread. True; false at once, with a warning, when it is entered while a call runs.
HALVARON_API bool HALVARON_CALL HalvaronAPI_RunCallbacks();

// Makes `directory` the process's working directory (the logs and "Halvaron.conf" are found
// there), starts the sockets and the connection manager. False when sockets cannot start, and
// after HalvaronAPI_Shutdown (one start per load: unload and load the library to start again).
HALVARON_API bool HALVARON_CALL HalvaronAPI_Init(const char* directory);
// Sends the final disconnect when the service can be reached within 2 s, then stops the
// connection thread and closes the logs. Call it once, before unloading the library; from then
// on every operation that would queue a request returns false.
HALVARON_API void HALVARON_CALL HalvaronAPI_Shutdown();

// ---- callbacks ----------------------------------------------------------------------------------
// Ids a game registers its callback objects for, and the data block each one receives. The
// block is valid only during OnCallback; copy what you keep.
enum ECallbackId {
    CALLBACK_AUTHENTICATE_RESULT = 101,  // AuthenticateResult_t
    CALLBACK_LINK_ACCOUNT_RESULT = 102,  // LinkAccountResult_t
    CALLBACK_USERSTATS_RECEIVED = 301,   // UserStatsReceived_t
    CALLBACK_USERSTATS_STORED = 302,     // UserStatsStored_t
};

// Answer to IHalvaronUser::LogOn. m_nResult 1: logged on. The two values are the service's,
// passed on unchanged.
struct AuthenticateResult_t {
    int32_t m_lValue2;
    int32_t m_lValue1;
    int32_t m_nResult;
};

// Answer to IHalvaronUser::LinkAccount. m_nResult 1: linked.
struct LinkAccountResult_t {
    int32_t m_nResult;
};

// Answer to IHalvaronUserStats::RequestCurrentStats: true when the new statistics list is taken
// in; false for a list of more than 65,536 records, which is not, and the former list stays.
struct UserStatsReceived_t {
    bool m_bSuccess;
};

// Answer to IHalvaronUserStats::StoreStats: true when the service stored the values.
struct UserStatsStored_t {
    bool m_bSuccess;
};

// The games read these blocks byte by byte: their layout must never change.
static_assert(sizeof(AuthenticateResult_t) == 12, "AuthenticateResult_t is 12 bytes");
static_assert(offsetof(AuthenticateResult_t, m_lValue2) == 0, "m_lValue2 at offset 0");
static_assert(offsetof(AuthenticateResult_t, m_lValue1) == 4, "m_lValue1 at offset 4");
static_assert(offsetof(AuthenticateResult_t, m_nResult) == 8, "m_nResult at offset 8");
static_assert(sizeof(LinkAccountResult_t) == 4, "LinkAccountResult_t is 4 bytes");
static_assert(offsetof(LinkAccountResult_t, m_nResult) == 0, "m_nResult at offset 0");
static_assert(sizeof(UserStatsReceived_t) == 1, "UserStatsReceived_t is 1 byte");
static_assert(sizeof(UserStatsStored_t) == 1, "UserStatsStored_t is 1 byte");
static_assert(sizeof(bool) == 1, "a bool result or field is one byte");

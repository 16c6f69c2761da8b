// What a game includes to use the library: the exported functions, the callback base class,
// the callback ids and their data blocks.
#pragma once

#if defined(_WIN32)
#if defined(HALVARON_BUILDING_LIBRARY)
#define HALVARON_API extern "C" __declspec(dllexport)
#else
#define HALVARON_API extern "C" __declspec(dllimport)
#endif
#else
#define HALVARON_API extern "C" __attribute__((visibility("default")))
#endif

// The game derives its callback objects from this class. The library calls only OnCallback,
// on the game's thread inside HalvaronAPI_RunCallbacks, with the result's data block.
class CHalvaronCallbackBase {
public:
    virtual void OnCallback(void* data) = 0;
};

// Returns the library object registered under `version` ("HalvaronUser001",
// "HalvaronUserStats001"), or null. `returnCode`, when not null, receives 0 or 1.
HALVARON_API void* CreateInterface(const char* version, int* returnCode);

HALVARON_API void HalvaronAPI_RegisterCallback(CHalvaronCallbackBase* callback, int callbackId);
HALVARON_API void HalvaronAPI_UnregisterCallback(CHalvaronCallbackBase* callback, int callbackId);
// Delivers waiting results, drives the requests and dispatches events; call it every frame.
HALVARON_API bool HalvaronAPI_RunCallbacks();

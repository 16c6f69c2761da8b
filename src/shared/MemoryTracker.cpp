#include "MemoryTracker.h"

// The calling thread's pending owner; constant-initialised, so it is valid before any global
// object of the library is built.
thread_local const char* g_pszOwnerFile = "??";
thread_local unsigned g_nOwnerLine = 0;
thread_local const char* g_pszOwnerFunction = "??";

void SetAllocationOwner(const char* file, unsigned line, const char* function) {
    g_pszOwnerFile = file ? file : "??";
    g_nOwnerLine = line;
    g_pszOwnerFunction = function ? function : "??";
}

void ResetAllocationOwner() {
    g_pszOwnerFile = "??";
    g_nOwnerLine = 0;
    g_pszOwnerFunction = "??";
}

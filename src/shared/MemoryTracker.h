// Memory tracker: guarded, filled and recorded allocations of the library's own code, the
// allocation labels that name their owners, and the leak report written at unload.
#pragma once

#include "FunctionText.h"

// Names the source file, line and function of the calling thread's next tracked allocation or
// release. Null texts are taken as "??".
void SetAllocationOwner(const char* file, unsigned line, const char* function);
// Back to the unknown owner "??", 0, "??".
void ResetAllocationOwner();

// Labels the next new, new[], delete or delete[] with the place where this stands:
//     SET_ALLOCATION_OWNER();
//     CEvent* event = new CEvent(name);
#define SET_ALLOCATION_OWNER() SetAllocationOwner(__FILE__, __LINE__, HALVARON_FUNCTION)

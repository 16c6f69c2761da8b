// The library's exported life-cycle functions and its global objects, defined here in the
// order in which they are built at load (and destroyed in reverse at unload).
#include <fstream>

#include "Diagnostics.h"

std::ofstream g_ErrorLog;
std::ofstream g_WarningLog;

// Diagnostics: assertions, error and warning reports with their two log files, the interface
// registry behind CreateInterface, and the token list and string helpers.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "FunctionText.h"
#include "Platform.h"

// ---- assertions and reports ----------------------------------------------------------------------

// Reports a failed assertion and asks what to do; true means "break into the debugger now".
bool AssertFailed(const char* file, const char* expression, int line, const char* function,
                  const std::string& message);

// Active in every build. A true expression costs only its evaluation.
#define ASSERT(expression)                                                                   \
    do {                                                                                     \
        if (!(expression)) {                                                                 \
            std::string halvaronAssertMessage_;                                              \
            if (AssertFailed(__FILE__, #expression, __LINE__, HALVARON_FUNCTION,             \
                             halvaronAssertMessage_)) {                                      \
                HALVARON_DEBUG_BREAK();                                                      \
            }                                                                                \
        }                                                                                    \
    } while (0)

void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowError(const std::string& text);
void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens prefix + "Errorlog.txt" and prefix + "Warninglog.txt" in the current directory.
void InitLogFiles(const std::string& prefix);
void CloseLogFiles();

// The two log streams; defined with the library's other globals, in their order.
extern std::ofstream g_ErrorLog;
extern std::ofstream g_WarningLog;

// Diagnostics: assertions, error and warning reports with their two log files, the interface
// registry behind CreateInterface, and the token list and string helpers.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "FunctionText.h"
#include "Platform.h"

// ---- assertions and reports ---------------------------------------------------------------------

// Reports a failed assertion and asks what to do; true means "break into the debugger now".
bool AssertFailed(const char* file, const char* expression, int line, const char* function,
                  const std::string& message);

// Active in every build. A true expression costs only its evaluation.
#define ASSERT(expression)                                                       \
    do {                                                                         \
        if (!(expression)) {                                                     \
            std::string halvaronAssertMessage_;                                  \
            if (AssertFailed(__FILE__, #expression, __LINE__, HALVARON_FUNCTION, \
                             halvaronAssertMessage_)) {                          \
                HALVARON_DEBUG_BREAK();                                          \
            }                                                                    \
        }                                                                        \
    } while (0)

#if defined(__GNUC__)
#define HALVARON_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define HALVARON_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

// Debugger output, a message box "Error !" and then the error log. At most 4095 characters.
// In either log an entry ends with CR LF, added when its text does not end with a line feed.
void Error(const char* format, ...) HALVARON_PRINTF_FORMAT(1, 2);
void ShowError(const std::string& text);
// Debugger output and the error log, without a box: for what the game's developer reads later.
void LogError(const char* format, ...) HALVARON_PRINTF_FORMAT(1, 2);
// Debugger output and the warning log. At most 4095 characters.
void Warning(const char* format, ...) HALVARON_PRINTF_FORMAT(1, 2);

// Opens prefix + "Errorlog.txt" and prefix + "Warninglog.txt" in the current directory.
void InitLogFiles(const std::string& prefix);
void CloseLogFiles();

// The two log streams; defined with the library's other globals, in their order.
extern std::ofstream g_ErrorLog;
extern std::ofstream g_WarningLog;

// ---- interface registry -------------------------------------------------------------------------

typedef void* (*InterfaceFactoryFn)();

// A static record pairing a version name with its create function; it links itself in at the
// head of g_pInterfaceList while the library loads. Records are never removed.
class CInterfaceEntry {
public:
    CInterfaceEntry(InterfaceFactoryFn pfnCreate, const char* pszVersion);

    InterfaceFactoryFn m_pfnCreate;
    const char* m_pszVersion;
    CInterfaceEntry* m_pNext;
};

extern CInterfaceEntry* g_pInterfaceList;

// ---- token list and string helpers --------------------------------------------------------------

// The tokens of one line: split at blanks, tabs and line feeds; double-quoted parts may hold
// separators and, inside them only, the escapes \" and \n. Empty tokens are dropped.
class CTokenList {
public:
    CTokenList() = default;
    ~CTokenList();

    void Clear();
    // Appends the tokens of `text`; does not clear the list first.
    void Tokenize(const std::string& text);
    // A copy of the token at `index`, or "" when out of range.
    std::string GetToken(int index) const;
    std::vector<std::string> GetTokens() const;

    std::vector<std::string> m_tokens;
};

// Default stream formatting in the classic locale (a float as printf's "%g" gives it).
std::string ToString(float value);
std::string ToString(int value);
std::string ToString(unsigned int value);

// The number as the C library's atof reads it in the C locale, whatever locale the game set.
double ReadDouble(const std::string& text);

// `text` in double quotes, on one line: a quote or backslash after a backslash, a byte outside
// printable ASCII as \xNN; only the first `maxLength` bytes, with "..." after the quote when cut.
std::string QuoteText(const std::string& text, size_t maxLength);

// The pieces of `text` between runs of characters of `delimiters`; never an empty piece, except
// one for an empty text. With maxSplits > 0 the rest after that many splits is the last piece.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters,
                                     int maxSplits = 0);

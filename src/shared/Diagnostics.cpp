/*
 * Turns failures into text that reaches the debugger output, a message box and two log files, and
 * also holds a version-keyed factory list and text helpers. Report text is formatted into a fixed
 * stack buffer first, and only then is the lock shared by both logs taken for the write. Logging
 * before InitLogFiles or after CloseLogFiles is harmless: the text still goes to the debugger
 * output but reaches no file. The factory list is filled by constructors and read by
 * CreateInterface, without a lock.
 */
#include "Diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>

#include "halvaron/HalvaronAPI.h"

namespace {

// An error or warning text holds at most kReportSize - 1 characters.
const size_t kReportSize = 4096;

// Taking the array by reference fixes the buffer size at compile time. A longer text is cut and
// still ends with a null, and a null format gives an empty text. The argument list is used up
// here, so a caller cannot format from it twice.
void FormatReport(char (&text)[kReportSize], const char* format, va_list arguments) {
    std::vsnprintf(text, kReportSize, format ? format : "", arguments);
}

// Held only around the operations on the two log streams.
std::mutex g_logLock;

// The logs keep the Windows text form: every line feed is stored as CR LF, and each entry ends
// with one, added when the text has none.
void AppendToLog(std::ofstream& log, const char* text) {
    // The mutex is not recursive, so a caller must not already hold g_logLock.
    std::lock_guard<std::mutex> hold(g_logLock);
    if (!log.is_open()) {
        return;
    }
    const char* start = text;
    // Each pass writes the stretch before a line feed and then CR LF. For "a\nb" the loop writes
    // "a" and CR LF, and the code after it writes "b" and a closing CR LF; for "a\n" the rest is
    // empty and nothing more is added.
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            log.write(start, p - start);
            log.write("\r\n", 2);
            start = p + 1;
        }
    }
    const size_t rest = std::strlen(start);
    log.write(start, rest);
    if (rest != 0) {  // the text does not end with a line feed
        log.write("\r\n", 2);
    }
}

// Debugger output, then `log`.
void OutputAndLog(std::ofstream& log, const char* format, va_list arguments) {
    char text[kReportSize];
    FormatReport(text, format, arguments);
    OutputDebugStringA(text);
    AppendToLog(log, text);
}

void OpenLog(std::ofstream& log, const std::string& name) {
    // An open log stays as it is; opening it again would only put it in the failed state.
    if (!log.is_open()) {
        log.open(name, std::ios::out | std::ios::trunc | std::ios::binary);
    }
}

}  // namespace

// ---- assertions and reports ---------------------------------------------------------------------

bool AssertFailed(const char* file, const char* expression, int line, const char* function,
                  const std::string& message) {
    char dialog[2048];
    std::snprintf(dialog, sizeof(dialog),
                  "Assertion failed : %s %c %s \n\nFunction : %s\nFile : \"%s\" Line : %i.\n\n"
                  "Please contact the application's support team for more informations.\n"
                  "Press retry to debug the application.",
                  expression, message.empty() ? ' ' : ':', message.c_str(), function, file, line);
    // Written before the box opens, so the warning log receives the report whatever the answer is.
    Warning("Assert Error : %s %s\n   Function : %s\n   File : \"%s\", Line : %i\n", expression,
            message.c_str(), function, file, line);
    OutputDebugStringA(dialog);
    int answer = MessageBoxA(GetForegroundWindow(), dialog, "Assert Error !",
                             MB_ABORTRETRYIGNORE | MB_ICONHAND | MB_SYSTEMMODAL);
    if (answer == IDIGNORE) {
        return false;
    }
    // Without a debugger, Retry returns false just as Ignore does, and the program runs on past
    // the failed assertion.
    if (answer == IDRETRY) {
        return IsDebuggerPresent() != FALSE;
    }
    // Abort, or a box that could not be shown: keep the report that explains the end.
    {
        // std::abort runs no destructors for static objects, so text still in the stream buffers
        // would be lost without these flushes.
        std::lock_guard<std::mutex> hold(g_logLock);
        g_ErrorLog.flush();
        g_WarningLog.flush();
    }
    std::abort();
}

void Error(const char* format, ...) {
    char text[kReportSize];
    va_list arguments;
    va_start(arguments, format);
    FormatReport(text, format, arguments);
    va_end(arguments);
    // The finished text is passed on as plain data, so a percent sign in it is not read as a
    // format again.
    ShowError(text);
}

void ShowError(const std::string& text) {
    OutputDebugStringA(text.c_str());
    MessageBoxA(GetForegroundWindow(), text.c_str(), "Error !",
                MB_OK | MB_ICONHAND | MB_SYSTEMMODAL);
    AppendToLog(g_ErrorLog, text.c_str());
}

void LogError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    OutputAndLog(g_ErrorLog, format, arguments);
    va_end(arguments);
}

void Warning(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    OutputAndLog(g_WarningLog, format, arguments);
    va_end(arguments);
}

// Opening truncates, so the contents of an earlier run are lost. A second call with another prefix
// has no effect on a log that is still open.
void InitLogFiles(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(g_logLock);
    OpenLog(g_ErrorLog, prefix + "Errorlog.txt");
    OpenLog(g_WarningLog, prefix + "Warninglog.txt");
}

void CloseLogFiles() {
    std::lock_guard<std::mutex> hold(g_logLock);
    if (g_ErrorLog.is_open()) {
        g_ErrorLog.close();
    }
    if (g_WarningLog.is_open()) {
        g_WarningLog.close();
    }
}

// ---- interface registry -------------------------------------------------------------------------

// Constant-initialised: null before any start-up step runs.
CInterfaceEntry* g_pInterfaceList = nullptr;

// The old head must be copied into m_pNext before the body replaces it. Constructing A and then B
// leaves the list as B, A, so of two entries with the same version the later one is found first.
CInterfaceEntry::CInterfaceEntry(InterfaceFactoryFn pfnCreate, const char* pszVersion)
    : m_pfnCreate(pfnCreate), m_pszVersion(pszVersion), m_pNext(g_pInterfaceList) {
    g_pInterfaceList = this;
}

HALVARON_API void* CreateInterface(const char* version, int* returnCode) {
    if (version) {
        for (CInterfaceEntry* entry = g_pInterfaceList; entry; entry = entry->m_pNext) {
            if (entry->m_pszVersion && std::strcmp(entry->m_pszVersion, version) == 0) {
                if (returnCode) {
                    *returnCode = 0;
                }
                // The return code reports whether the version was found, not whether an object was
                // made: it is 0 here even when the result is null.
                return entry->m_pfnCreate ? entry->m_pfnCreate() : nullptr;
            }
        }
    }
    if (returnCode) {
        *returnCode = 1;
    }
    return nullptr;
}

// ---- token list and string helpers --------------------------------------------------------------

CTokenList::~CTokenList() {
    Clear();
}

void CTokenList::Clear() {
    m_tokens.clear();
}

// Quotes do not split tokens, they only suspend the separators: ab"c d"e becomes the single token
// abc de. A quote left open runs to the end of the text.
void CTokenList::Tokenize(const std::string& text) {
    std::string token;
    const size_t length = text.size();
    size_t i = 0;
    while (i < length) {
        char c = text[i++];
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!token.empty()) {
                m_tokens.push_back(token);
                token.clear();
            }
        } else if (c == '"') {
            while (i < length) {
                char q = text[i++];
                if (q == '"') {
                    break;
                }
                // A backslash before any other character is kept as it stands, so a doubled
                // backslash is stored as two.
                if (q == '\\' && i < length && text[i] == '"') {
                    token += '"';
                    ++i;
                } else if (q == '\\' && i < length && text[i] == 'n') {
                    token += '\n';
                    ++i;
                } else {
                    token += q;
                }
            }
        } else {
            token += c;
        }
    }
    if (!token.empty()) {
        m_tokens.push_back(token);
    }
}

std::string CTokenList::GetToken(int index) const {
    // The negative test has to come first, since the cast would turn -1 into a huge value.
    if (index < 0 || static_cast<size_t>(index) >= m_tokens.size()) {
        return "";
    }
    return m_tokens[index];
}

std::vector<std::string> CTokenList::GetTokens() const {
    return m_tokens;
}

namespace {

template <typename T>
std::string StreamText(T value) {
    std::ostringstream out;
    // A global locale set by the program could otherwise add digit grouping or a decimal comma.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

}  // namespace

std::string ToString(float value) {
    return StreamText(static_cast<double>(value));
}

std::string ToString(int value) {
    return StreamText(value);
}

std::string ToString(unsigned int value) {
    return StreamText(value);
}

double ReadDouble(const std::string& text) {
    // Created once, on the first call, and kept for the life of the process.
    static const _locale_t classic = _create_locale(LC_NUMERIC, "C");
    // Without memory for the locale object, the process's own locale has to serve.
    return classic ? _strtod_l(text.c_str(), nullptr, classic) : std::strtod(text.c_str(), nullptr);
}

// The limit counts bytes of the input, not of the result: abc with a limit of 2 gives "ab"... and
// an escape is never cut in half.
std::string QuoteText(const std::string& text, size_t maxLength) {
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size() && i < maxLength; ++i) {
        // As a signed char, byte E9 would be widened to a negative int and print as FFFFFFE9.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            quoted += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02X", c);
            quoted += escape;
        }
    }
    quoted += '"';
    if (text.size() > maxLength) {
        quoted += "...";
    }
    return quoted;
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters,
                                     int maxSplits) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    int splits = 0;
    for (;;) {
        size_t found = text.find_first_of(delimiters, pos);
        // They are equal only when the text starts with a delimiter, because later passes start on
        // a non-delimiter. That leading run adds no piece but still counts as a split.
        if (found != pos) {
            // With "a,,b,c", delimiter "," and maxSplits 1, the first pass stores "a" and moves to
            // "b"; the second finds the limit reached and stores "b,c" whole.
            if (found == std::string::npos || (maxSplits > 0 && splits == maxSplits)) {
                pieces.push_back(text.substr(pos));
                break;
            }
            pieces.push_back(text.substr(pos, found - pos));
        }
        // A run of delimiters counts once.
        pos = text.find_first_not_of(delimiters, found);
        ++splits;
        // Only delimiters were left, so a trailing run adds no empty piece.
        if (pos == std::string::npos) {
            break;
        }
    }
    return pieces;
}

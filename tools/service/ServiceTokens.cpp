/*
 * Splits request lines into tokens, quotes text so that it survives that split, and parses whole
 * numbers strictly. Tokenize and Quote must change together, because Quote relies on how Tokenize
 * treats quotes and backslashes.
 */
#include "ServiceTokens.h"

#include <cerrno>
#include <cstdlib>

namespace halvaron_service {

std::vector<std::string> Tokenize(const std::string& line) {
    std::vector<std::string> tokens;
    std::string current;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!current.empty())
                tokens.push_back(current);
            current.clear();
            ++i;
        } else if (c == '"') {
            // Quotes don't end a token, they only protect what is inside: a"b c"d becomes the
            // single token ab cd. Without a closing quote the rest of the line belongs to the
            // token.
            ++i;
            while (i < n && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < n && line[i + 1] == '"') {
                    current.push_back('"');
                    i += 2;
                } else if (line[i] == '\\' && i + 1 < n && line[i + 1] == 'n') {
                    current.push_back('\n');
                    i += 2;
                } else {
                    current.push_back(line[i]);
                    ++i;
                }
            }
            if (i < n)
                ++i;  // the closing quote
        } else {
            current.push_back(c);
            ++i;
        }
    }
    if (!current.empty())
        tokens.push_back(current);
    return tokens;
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            // Inside quotes a backslash before n or a quote would read as an escape. The text a\n,
            // with a real backslash, becomes "a"\"n", which Tokenize joins back to a\n.
            out += "\"\\\"";  // close the part, a plain backslash outside it, open again
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

bool ParseInteger(const std::string& text, long long& value) {
    size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == start)
        return false;
    // strtoll alone would accept leading spaces, a plus sign and trailing text, so only digits
    // after an optional minus get through.
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, 10);
    // Digits too many for a long long set ERANGE, and the clamped number left in value must not be
    // used.
    return errno == 0;
}

}  // namespace halvaron_service

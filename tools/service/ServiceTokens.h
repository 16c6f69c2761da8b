// Line tokens of the local service: the same splitting rules as the library's token list, so
// that the service reads request lines exactly as the library's reader would.
#pragma once

#include <string>
#include <vector>

namespace halvaron_service {

// Splits at blanks, tabs and line feeds. A double quote opens a quoted part anywhere in a token;
// inside it separators are kept, backslash-quote gives a quote and backslash-n a line feed, any
// other backslash stays; the closing quote does not end the token. Empty tokens (an empty
// quoted part standing alone included) are dropped.
std::vector<std::string> Tokenize(const std::string& line);

// Writes a text as one token that Tokenize reads back unchanged (the empty text excepted,
// which gives the two quotes of an empty quoted part and so no token).
std::string Quote(const std::string& text);

// Strict decimal integer: an optional minus sign and digits only, within the range of long long.
bool ParseInteger(const std::string& text, long long& value);

}  // namespace halvaron_service

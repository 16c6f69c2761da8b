// CTokenList::Tokenize on any text: no crash, no empty token, never more token bytes than
// input bytes (escapes only shorten), and GetToken out of range gives "".
#include "Diagnostics.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = FuzzText(data, size);
    CTokenList tokens;
    tokens.Tokenize(text);

    size_t tokenBytes = 0;
    for (const std::string& token : tokens.m_tokens) {
        FUZZ_CHECK(!token.empty());
        tokenBytes += token.size();
    }
    FUZZ_CHECK(tokenBytes <= size);

    const int count = static_cast<int>(tokens.m_tokens.size());
    FUZZ_CHECK(tokens.GetToken(-1).empty());
    FUZZ_CHECK(tokens.GetToken(count).empty());
    if (count > 0) {
        FUZZ_CHECK(tokens.GetToken(count - 1) == tokens.m_tokens.back());
    }
    FUZZ_CHECK(tokens.GetTokens() == tokens.m_tokens);

    // Appending a second line keeps the first line's tokens in front.
    tokens.Tokenize("\n" + text);
    FUZZ_CHECK(static_cast<int>(tokens.m_tokens.size()) == 2 * count);
    for (int i = 0; i < count; ++i) {
        FUZZ_CHECK(tokens.m_tokens[i] == tokens.m_tokens[count + i]);
    }
    tokens.Clear();
    FUZZ_CHECK(tokens.m_tokens.empty());
    return 0;
}

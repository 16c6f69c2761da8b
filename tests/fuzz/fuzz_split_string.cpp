// SplitString with delimiters and a split limit taken from the input, and the statistics
// list's two-level split at ";" and ",".
// Input: byte 0 the limit (signed, -4..11), byte 1 the number of delimiters (0..3), those
// delimiter bytes, then the text.
#include <algorithm>

#include "Diagnostics.h"
#include "FuzzSupport.h"

namespace {

bool IsDelimiter(const std::string& delimiters, char c) {
    return delimiters.find(c) != std::string::npos;
}

void CheckSplit(const std::string& text, const std::string& delimiters, int maxSplits) {
    const std::vector<std::string> pieces = SplitString(text, delimiters, maxSplits);

    if (text.empty() || delimiters.empty()) {
        FUZZ_CHECK(pieces.size() == 1 && pieces[0] == text);
        return;
    }
    // Every piece is non-empty and stands in the text in order.
    size_t from = 0;
    for (const std::string& piece : pieces) {
        FUZZ_CHECK(!piece.empty());
        size_t at = text.find(piece, from);
        FUZZ_CHECK(at != std::string::npos);
        from = at + piece.size();
    }
    const size_t limited = maxSplits > 0 ? pieces.size() - (pieces.empty() ? 0 : 1) : pieces.size();
    for (size_t i = 0; i < limited; ++i) {
        for (char c : pieces[i]) {
            FUZZ_CHECK(!IsDelimiter(delimiters, c));
        }
    }
    if (maxSplits > 0) {
        FUZZ_CHECK(pieces.size() <= static_cast<size_t>(maxSplits) + 1);
    } else {
        // Without a limit the pieces are the text with every delimiter taken out.
        std::string joined;
        for (const std::string& piece : pieces) {
            joined += piece;
        }
        std::string stripped;
        for (char c : text) {
            if (!IsDelimiter(delimiters, c)) {
                stripped += c;
            }
        }
        FUZZ_CHECK(joined == stripped);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const int maxSplits = static_cast<int>(data[0] % 16) - 4;
    const size_t delimiterCount = std::min<size_t>(data[1] % 4, size - 2);
    const std::string delimiters = FuzzText(data + 2, delimiterCount);
    const std::string text = FuzzText(data + 2 + delimiterCount, size - 2 - delimiterCount);

    CheckSplit(text, delimiters, maxSplits);

    // As the statistics list is read: records at ";", fields at ",".
    CheckSplit(text, ";", 0);
    for (const std::string& record : SplitString(text, ";", 0)) {
        CheckSplit(record, ",", 0);
    }
    return 0;
}

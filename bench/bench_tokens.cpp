// CTokenList::Tokenize in MB/s on the lines the service sends: short answer lines, a long
// quoted statistics list, and lines full of escapes inside quotes.
#include <benchmark/benchmark.h>

#include <string>

#include "Diagnostics.h"

namespace {

// Builds three fixed texts and times CTokenList::Tokenize on them through Run, which also reports
// the bytes handled. The texts are made outside the timed loop, so building them costs the
// measurement nothing.
std::string ShortAnswers() {
    std::string text;
    // Six-digit ids keep the size constant: 19 + 13 = 32 bytes a pass, 32000 in all.
    for (int i = 0; i < 1000; ++i) {
        text += "0 " + std::to_string(100000 + i) + " 0 1 7 9 0\n";
        text += "1 " + std::to_string(200000 + i) + " 1 1\n";
    }
    return text;
}

std::string StatisticsAnswer(int records) {
    std::string text = "1 123456 2 \"";
    for (int i = 0; i < records; ++i) {
        // Record 100 reads "100,statistic_100_progress,100,0,3.5;", from 100 % 5 = 0 and 100 % 97
        // = 3.
        text += std::to_string(i) + ",statistic_" + std::to_string(i) + "_progress,100," +
                std::to_string(i % 5) + "," + std::to_string(i % 97) + ".5;";
    }
    return text + "\"";
}

std::string EscapedText() {
    std::string text = "0 77 3 0 \"";
    for (int i = 0; i < 5000; ++i) {
        // Appends 12 characters; the final \n is a backslash and an n, not a line break.
        text += "say \\\"hi\\\"\\n";
    }
    return text + "\"";
}

void Run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        CTokenList tokens;
        tokens.Tokenize(text);
        benchmark::DoNotOptimize(tokens.m_tokens.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void TokenizeShortAnswers(benchmark::State& state) {
    static const std::string text = ShortAnswers();
    Run(state, text);
}

void TokenizeStatisticsList(benchmark::State& state) {
    // Not static: a static text would keep the first size for the later Arg.
    const std::string text = StatisticsAnswer(static_cast<int>(state.range(0)));
    Run(state, text);
}

void TokenizeEscapes(benchmark::State& state) {
    static const std::string text = EscapedText();
    Run(state, text);
}

}  // namespace

BENCHMARK(TokenizeShortAnswers);
BENCHMARK(TokenizeStatisticsList)->Arg(1000)->Arg(10000);
BENCHMARK(TokenizeEscapes);

BENCHMARK_MAIN();

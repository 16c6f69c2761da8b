// HALVARON_FUNCTION: the "Class::Method" text of the enclosing function, the way MSVC's
// __FUNCTION__ gives it, on every compiler. Built at compile time from __PRETTY_FUNCTION__.
#pragma once

#include <cstddef>

template <std::size_t N>
struct FunctionText {
    char text[N] = {};
};

// Keeps the qualified name of a pretty function signature: drops the return type, the
// parameter list and what follows it ("void CThread::Stop()" gives "CThread::Stop").
template <std::size_t N>
constexpr FunctionText<N> MakeFunctionText(const char (&pretty)[N]) {
    FunctionText<N> out{};
    std::size_t open = N - 1;
    int depth = 0;
    for (std::size_t i = 1; i + 1 < N; ++i) {
        char c = pretty[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    std::size_t start = 0;
    depth = 0;
    for (std::size_t i = open; i > 0; --i) {
        char c = pretty[i - 1];
        if (c == '>') {
            ++depth;
        } else if (c == '<') {
            --depth;
        } else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
            start = i;
            break;
        }
    }
    std::size_t k = 0;
    for (std::size_t i = start; i < open; ++i) {
        out.text[k++] = pretty[i];
    }
    return out;
}

#if defined(_MSC_VER)
#define HALVARON_FUNCTION __FUNCTION__
#else
#define HALVARON_FUNCTION                                                                    \
    (__extension__({                                                                         \
        static constexpr auto halvaronFunctionText_ = MakeFunctionText(__PRETTY_FUNCTION__); \
        halvaronFunctionText_.text;                                                          \
    }))
#endif

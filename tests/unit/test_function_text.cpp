/*
 * Checks that HALVARON_FUNCTION gives the enclosing function's name as class and method, without
 * return type or parameters, from several kinds of function.
 */
#include <gtest/gtest.h>

#include <string>

#include "FunctionText.h"

// Global types, as the library's own classes are.
struct IHalvaronRequestArguments {
    const char* Argv() const { return HALVARON_FUNCTION; }
};

struct CThreadLike {
    // A constructor returns nothing, so the text leaves through the pointer.
    explicit CThreadLike(const char** out) { *out = HALVARON_FUNCTION; }
    static const char* StartThread() { return HALVARON_FUNCTION; }
    // Refers to the text's first character; taking its address gives the whole string back.
    const char& Reference() const { return *HALVARON_FUNCTION; }
};

template <typename T>
struct CSingletonLike {
    // The cast only carries the text through a templated return type; the test casts it back.
    const T* Get() const { return reinterpret_cast<const T*>(HALVARON_FUNCTION); }
};

const char* FreeFunction(int, const char*) {
    return HALVARON_FUNCTION;
}

TEST(FunctionText, GivesClassAndMethodOnly) {
    const char* constructor = nullptr;
    CThreadLike thread(&constructor);
    struct Case {
        std::string actual;
        std::string expected;
    } cases[] = {
        {IHalvaronRequestArguments().Argv(), "IHalvaronRequestArguments::Argv"},
        {constructor, "CThreadLike::CThreadLike"},
        {CThreadLike::StartThread(), "CThreadLike::StartThread"},
        {&thread.Reference(), "CThreadLike::Reference"},
        {FreeFunction(0, nullptr), "FreeFunction"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    std::string templated = reinterpret_cast<const char*>(CSingletonLike<int>().Get());
    EXPECT_NE(templated.find("CSingletonLike<"), std::string::npos);
    // Compilers spell template arguments differently, so only the beginning and the last five
    // characters are compared.
    EXPECT_EQ(templated.substr(templated.size() - 5), "::Get");
}

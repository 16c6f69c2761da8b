#include "FuzzSupport.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

void FuzzCheckFailed(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

// The library's progress lines would drown libFuzzer's own output and slow every run;
// HALVARON_FUZZ_VERBOSE keeps them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* verbose = std::getenv("HALVARON_FUZZ_VERBOSE");
    if (!verbose || std::strcmp(verbose, "0") == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) {
            std::perror("freopen");
        }
    }
    return 0;
}

// Name look-ups of fuzzed host names must not reach a real resolver: "localhost" gives
// 127.0.0.1, every other name fails.
extern "C" struct hostent* gethostbyname(const char* name) {
    static in_addr loopback;
    static char* addresses[2];
    static char hostName[] = "localhost";
    static hostent entry;
    if (!name || std::strcmp(name, "localhost") != 0) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    addresses[0] = reinterpret_cast<char*>(&loopback);
    addresses[1] = nullptr;
    entry.h_name = hostName;
    entry.h_aliases = nullptr;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = addresses;
    return &entry;
}

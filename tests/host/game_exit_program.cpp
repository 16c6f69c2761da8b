// A game linked with the library at load time that returns from main right after its session:
//   game_exit_program <game directory> shutdown|no-shutdown [<key length> <milliseconds>]
// With a key length, it logs on with a key of that many letters (a long one is a message
// larger than the socket buffers) and plays frames for the given time before it returns.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "halvaron/halvaron.h"

namespace {

// Letters that compress little: the log-on message stays about as long as the key.
std::string Key(size_t length) {
    std::string key(length, 'A');
    unsigned state = 12345;
    for (char& c : key) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>('A' + (state >> 16) % 26);
    }
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        return 2;
    }
    if (!HalvaronAPI_Init(argv[1])) {
        return 3;
    }
    HalvaronAPI_RunCallbacks();
    if (argc == 5) {
        auto* user =
            static_cast<IHalvaronUser*>(CreateInterface(HALVARON_USER_INTERFACE_VERSION, nullptr));
        if (!user || !user->LogOn(Key(std::strtoul(argv[3], nullptr, 10)).c_str())) {
            return 4;
        }
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(std::strtoul(argv[4], nullptr, 10));
        while (std::chrono::steady_clock::now() < end) {
            HalvaronAPI_RunCallbacks();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (std::strcmp(argv[2], "shutdown") == 0) {
        HalvaronAPI_Shutdown();
    }
    return 0;
}

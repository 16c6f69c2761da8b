// A game linked with the library at load time that returns from main right after its session:
//   game_exit_program <game directory> shutdown|no-shutdown
#include <cstring>

#include "halvaron/HalvaronAPI.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    if (!HalvaronAPI_Init(argv[1])) {
        return 3;
    }
    HalvaronAPI_RunCallbacks();
    if (std::strcmp(argv[2], "shutdown") == 0) {
        HalvaronAPI_Shutdown();
    }
    return 0;
}

// A game as Microsoft's tool chain builds it, linked with halvaron_client.lib at load time; no C
// runtime, so that clang's MSVC target and lld-link need nothing but the import libraries.
#include "halvaron/HalvaronAPI.h"

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

extern "C" void __cdecl GameStart() {
    int code = -1;
    void* user = CreateInterface("HalvaronUser001", &code);
    ExitProcess(user && code == 0 ? 0 : 1);
}

// The receive path of one message as the connection thread hands it on: the connection
// manager's ReceivePacket (byte shift, Decrypt, UnCompressData) into the request manager's line
// reading and on to the user object's OnPacket. The session key and IV are the fixed blocks
// of a manager that has made no handshake (all zero).
//
// Byte 0 of the input chooses what the rest is, so that inputs also reach the inner layers:
//   0: the shifted ciphertext, as received;
//   1: a compression layer (header byte, payload), encrypted and shifted here;
//   2: a body, compressed, encrypted and shifted here as the service would send it.
#include <cstring>
#include <vector>

#include "EventManager.h"
#include "FuzzSupport.h"
#include "HalvaronCallbacks.h"
#include "HalvaronConnectionManager.h"
#include "HalvaronUser.h"
#include "Packet.h"
#include "halvaronrequestmanager.h"
#include "halvaronuserstats.h"

namespace {

const unsigned char kZeroKey[32] = {};

// The user object's handler, with a check of what it is given.
bool CheckedOnPacket(const std::string& line, bool answered) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(line.find('\0') == std::string::npos);
    return HalvaronUserOnPacket(line, answered);
}

// Encrypts with the fixed key and shifts, as the sending side does.
std::vector<unsigned char> Seal(CPacket& packet) {
    FUZZ_CHECK(packet.Encrypt(kZeroKey, kZeroKey));
    std::vector<unsigned char> wire(packet.m_nSize);
    ConvertByte(reinterpret_cast<const char*>(packet.m_pData), reinterpret_cast<char*>(wire.data()),
                packet.m_nSize);
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool wired =
        (CSingleton<CHalvaronRequestManager>::ms_pInstance->SetPacketHandler(&CheckedOnPacket),
         true);
    (void)wired;
    if (size < 1 || size > 1 << 20) {
        return 0;
    }

    std::vector<unsigned char> wire;
    const uint8_t mode = data[0] % 3;
    if (mode == 0) {
        // The connection thread hands on no empty message.
        if (size < 2) {
            return 0;
        }
        wire.assign(data + 1, data + size);
    } else {
        CPacket layer;
        layer.WriteData(data + 1, static_cast<int>(size - 1));
        if (mode == 2) {
            FUZZ_CHECK(layer.CompressData());
        }
        wire = Seal(layer);
    }

    // The shift undoes itself.
    std::vector<unsigned char> back(wire.size());
    ConvertChar(reinterpret_cast<const char*>(wire.data()), reinterpret_cast<char*>(back.data()),
                static_cast<int>(wire.size()));
    ConvertByte(reinterpret_cast<const char*>(back.data()), reinterpret_cast<char*>(back.data()),
                static_cast<int>(back.size()));
    FUZZ_CHECK(back == wire);

    CPacket packet;
    packet.WriteData(wire.data(), static_cast<int>(wire.size()));
    g_ConnectionManager.ReceivePacket(&packet);

    // The game's side of the turn: results and events delivered and released, a received
    // statistics list taken in.
    g_CallbackManager.RunCallbacks();
    CSingleton<IEventManager>::ms_pInstance->DispatchEvents();
    g_HalvaronUserStats.GetNumStats();
    return 0;
}

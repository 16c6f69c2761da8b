// The library's one connection to the service: the shared clock, the byte shift of the wire,
// the connection manager's interface and, behind it, the connection thread.
#pragma once

#include <cstdint>

#include "Singleton.h"

class CPacket;

// Seconds since the first call, from the high-resolution counter.
double GetTime();

// The byte shift of every data message and of the session blocks in the full handshake.
const unsigned char CONNECTION_SHIFT_OFFSET = 0x37;

// out[i] = str[i] - CONNECTION_SHIFT_OFFSET (mod 256) for the first len bytes.
void ConvertByte(const char* str, char* out, int len);
// out[i] = str[i] + CONNECTION_SHIFT_OFFSET (mod 256); undoes ConvertByte.
void ConvertChar(const char* str, char* out, int len);

enum EConnectionState {
    CONNECTION_STATE_DISCONNECTED = 0,  // no connection and none wanted
    CONNECTION_STATE_CONNECTING = 1,    // wanted: the thread connects and sends the handshake
    CONNECTION_STATE_CONNECTED = 2,     // handshake sent, waiting for the server's answer
    CONNECTION_STATE_READY = 3,         // accepted: data messages may be transmitted
};

// The server's answer to a handshake: four bytes, little-endian, neither shifted nor encrypted.
enum EConnectionReply : uint32_t {
    CONNECTION_REPLY_ACCEPTED = 0x600DCAFEu,
    CONNECTION_REPLY_REFUSED = 0x0DEFACEDu,
};

// First character of the handshake text.
enum EHandshakeType {
    HANDSHAKE_FULL = '0',    // new session keys, 70 bytes
    HANDSHAKE_REPAIR = '1',  // keeps the keys, 6 bytes
};

class IHalvaronConnectionManager : public CSingleton<IHalvaronConnectionManager> {
public:
    // Reads "Halvaron.conf" (or takes the default server) and draws the session number.
    // Acts once; always true.
    virtual bool Init() = 0;
    // Full disconnect, then the connection thread's loop ends after its current turn.
    virtual void Shutdown() = 0;
    // Lock-free: socket open and handshake sent (accepted or not yet).
    virtual bool IsConnected() = 0;
    // Lock-free: the server has accepted the handshake.
    virtual bool IsReady() = 0;
    // Asks the connection thread for a connection; always true.
    virtual bool RequestConnection() = 0;
    // Ends the connection; `full` also discards the session keys. Nothing when not connected.
    virtual void Disconnect(bool full) = 0;
    // Compresses, encrypts, shifts and sends the packet (which is sealed afterwards); true
    // when every byte went to the socket. False, untouched, before the server's acceptance.
    virtual bool TransmitPacket(CPacket* packet) = 0;
    // The repair handshake stays allowed for 20 s from now.
    virtual void RefreshRepairDeadline() = 0;
};

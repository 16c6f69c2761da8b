// The library's one connection to the service: the shared clock, the byte shift of the wire,
// the connection manager's interface and, behind it, the connection thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Platform.h"
#include "Singleton.h"
#include "SocketWait.h"
#include "Thread.h"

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

class CHalvaronConnectionManager : public IHalvaronConnectionManager, public CThread {
public:
    // Launches the connection thread, which idles until a connection is requested.
    CHalvaronConnectionManager();
    // Stops the connection thread and waits until it has left Run before anything is released.
    ~CHalvaronConnectionManager() override;

    CHalvaronConnectionManager(const CHalvaronConnectionManager&) = delete;
    CHalvaronConnectionManager& operator=(const CHalvaronConnectionManager&) = delete;

    bool Init() override;
    void Shutdown() override;
    bool IsConnected() override;
    bool IsReady() override;
    bool RequestConnection() override;
    void Disconnect(bool full) override;
    bool TransmitPacket(CPacket* packet) override;
    void RefreshRepairDeadline() override;

    // One received message: a control word of the server or a data message. Connection thread.
    virtual void ReceivePacket(CPacket* packet);
    // Creates the socket and connects it to the server text's address. Connection thread.
    virtual bool Connect();
    // The full or the repair handshake on the socket just connected. Connection thread.
    virtual void SendConnectionPacket();
    // New session key and IV, no byte 0 or equal to the shift offset.
    void GenerateSessionKeys();
    // Waits at most 20 ms for reading: 0 on time-out, positive when readable, SOCKET_ERROR.
    // Meanwhile the rest of a message goes out as the socket takes it.
    int WaitReadable();

protected:
    // The connection thread's loop.
    DWORD Run() override;

private:
    friend struct ConnectionManagerTestPeer;

    // One receive turn: gathers bytes until a 20 ms gap, hands them on, ends a lost connection.
    void ReceiveMessage();
    // One recv on the socket, which the caller found readable; SOCKET_ERROR without a socket.
    int ReceiveBytes(char* buffer, int size);
    // One connect try on `socket`, bounded in time and cut short when the thread is stopped.
    bool TryConnect(SOCKET socket, const sockaddr_in& address);
    // One turn of the connection thread, chosen by the state.
    void Turn();
    // Failures of one kind in a row, and the time before which no new connection starts.
    struct BackOff_t {
        int failures = 0;
        double nextTime = 0.0;
    };
    // After a failure counted in `streak`: the next try at once, or, from the second failure in
    // a row on, after a back-off that doubles up to a cap.
    void ScheduleNextHandshake(BackOff_t& streak);
    // The back-offs after refusals and after failed connects, if any, have passed.
    bool HandshakeDue();
    // Sends what the socket takes of the rest of the last message until `deadline`; ends the
    // connection when the socket took nothing for the send bound. True once nothing is left.
    bool SendRest(SocketClock::time_point deadline);

    CMutex m_mutex;
    std::atomic<SOCKET> m_hSocket;
    std::string m_serverAddress;
    std::atomic<bool> m_bInitialized;
    unsigned char m_sessionKey[32];
    unsigned char m_sessionIV[32];
    std::atomic<int> m_eState;
    float m_fRepairDeadline;
    std::string m_sessionNumber;
    bool m_bCanRepair;
    bool m_bRepaired;
    // Upper-case hex of the server's DER X.509 public key, taken at Init.
    std::string m_serverPublicKey;
    // The connection thread is inside Run and may still use the members.
    std::atomic<bool> m_bInRun;
    // Callers of other threads waiting for m_mutex (see WaitReadable).
    std::atomic<int> m_nWaitingCallers;
    // Refusals since the last accepted handshake, failed connects since the last that
    // succeeded, and the source of the back-offs' spread; all under m_mutex. Two streaks: every
    // refusal follows a connect that succeeded, and the first refusal is followed at once.
    BackOff_t m_refusals;
    BackOff_t m_connectFailures;
    std::minstd_rand m_jitter;
    // The shifted bytes of the last message while the socket has not taken them all, and how
    // many of them went; when the socket last took bytes of it; when the last message sent in
    // pieces was out, the start of the gap that ends it. All under m_mutex.
    std::vector<char> m_rest;
    size_t m_nRestSent;
    SocketClock::time_point m_lastTaken;
    SocketClock::time_point m_restEnd;
};

// The library's one connection manager (defined with the other global objects).
extern CHalvaronConnectionManager g_ConnectionManager;

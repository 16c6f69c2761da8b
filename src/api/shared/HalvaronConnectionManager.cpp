// The connection manager and its thread: configuration, connect, handshake, the byte shift of
// the wire, transmit and receive, and the shared clock.
#include "HalvaronConnectionManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

#include <cryptopp/osrng.h>

#include "CryptoUtils.h"
#include "Diagnostics.h"
#include "Event.h"
#include "EventManager.h"
#include "HalvaronSettings.h"
#include "MemoryTracker.h"
#include "NetAddress.h"
#include "Packet.h"
#include "SocketWait.h"
#include "halvaronrequestmanager.h"

namespace {

const char* const kConfigurationFile = "Halvaron.conf";
const char* const kServerKeyVariable = "HALVARON_SERVER_PUBLIC_KEY";
const int kReceiveBufferSize = 1500;
// Largest message the connection thread gathers: no body the packet layer takes off is larger.
// A server that sends more is not followed; the message is dropped and the connection ended.
const size_t kMaxMessageSize = PACKET_MAX_UNCOMPRESSED_SIZE;
const int kConnectTries = 3;
const DWORD kConnectPauseMs = 33;
const DWORD kIdleSleepMs = 30;
// The longest wait of HalvaronAPI_Shutdown for the connection thread to end.
const DWORD kThreadEndWaitMs = 1000;
const int kReadableWaitMs = 20;
// A connect try waits this long for the server; it looks at the stop flag every slice.
const int kConnectTryMs = 3000;
const int kConnectSliceMs = 50;
const float kRepairWindow = 20.0f;
// How long the connection thread lets waiting callers go first before its next socket wait.
const int kMaxYieldMs = 20;
// A socket that takes nothing of a message for this long ends the connection: a server that
// stops reading never holds the game's thread longer.
const int kSendBoundMs = 200;
// Kept back from a transmission's time for the wake-up after its last wait.
const int kWakeUpMarginMs = 2;
// A transmission on the game's thread, from its call: the connection thread's socket wait and
// the send bound. What the socket has not taken by then goes out on the connection thread.
const int kTransmitBoundMs = kReadableWaitMs + kSendBoundMs - kWakeUpMarginMs;
// The receiver ends a message after this silence; the next message waits for it.
const int kMessageGapMs = 20;
// Longest time one message may take to arrive: this, plus a second for every 64 KiB gathered so
// far, so that a link at 64 KiB/s brings the largest one. A server that drips it is not
// followed, nor one that sends nothing of it for the same 10 s.
const int kMaxMessageSeconds = 10;
const size_t kMessageBytesPerExtraSecond = 64 << 10;
// After the second refusal in a row the next handshake waits, doubling from this up to the cap.
const double kFirstBackOffSeconds = 1.0;
const double kMaxBackOffSeconds = 30.0;

// Overwrites text that held key material before it is released.
void Wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

// Counts a caller waiting for the manager's mutex for as long as it lives, so that the
// connection thread lets it in between two socket waits: the mutex is not fair, and a thread
// that takes it again at once could keep the game's thread out for seconds.
class CWaitingCaller {
public:
    explicit CWaitingCaller(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~CWaitingCaller() { --m_count; }

private:
    std::atomic<int>& m_count;
};

// Connection events the game has not yet seen are not queued twice: the user object comes to
// the same state from one of them as from many, and a refusing server cannot grow the queue.
void PostConnectionEvent(IEvent* event, int priority) {
    IEventManager* events = CSingleton<IEventManager>::ms_pInstance;
    if (events) {
        events->PostEventOnce(event, priority);
    } else {
        SET_ALLOCATION_OWNER();
        delete event;
    }
}

}  // namespace

// ---- the shared clock ---------------------------------------------------------------------------

namespace {

struct ClockStart {
    int64_t frequency;
    int64_t start;
    bool counter;  // false: the millisecond tick count stands in for the counter
};

ClockStart StartClock() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER count;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 &&
        QueryPerformanceCounter(&count)) {
        return ClockStart{frequency.QuadPart, count.QuadPart, true};
    }
    return ClockStart{1000, static_cast<int64_t>(GetTickCount()), false};
}

}  // namespace

double GetTime() {
    // Started by the first call; thread-safe even when that call races with another thread.
    static const ClockStart clock = StartClock();
    int64_t elapsed;
    if (clock.counter) {
        LARGE_INTEGER count;
        QueryPerformanceCounter(&count);
        elapsed = count.QuadPart - clock.start;
    } else {
        // Unsigned difference: correct across the tick count's wrap-around.
        elapsed = static_cast<DWORD>(GetTickCount() - static_cast<DWORD>(clock.start));
    }
    return static_cast<double>(elapsed) / static_cast<double>(clock.frequency);
}

// ---- the shift of the wire
// -----------------------------------------------------------------------

void ConvertByte(const char* str, char* out, int len) {
    ASSERT(out);
    ASSERT(str);
    if (!out || !str) {
        return;
    }
    for (int i = 0; i < len; ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(str[i]) - CONNECTION_SHIFT_OFFSET);
    }
}

void ConvertChar(const char* str, char* out, int len) {
    ASSERT(out);
    ASSERT(str);
    if (!out || !str) {
        return;
    }
    for (int i = 0; i < len; ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(str[i]) + CONNECTION_SHIFT_OFFSET);
    }
}

// ---- life --------------------------------------------------------------------------------------

CHalvaronConnectionManager::CHalvaronConnectionManager()
    : CThread(true),
      m_hSocket(INVALID_SOCKET),
      m_bInitialized(false),
      m_sessionKey(),
      m_sessionIV(),
      m_eState(CONNECTION_STATE_DISCONNECTED),
      m_fRepairDeadline(0.0f),
      m_bCanRepair(false),
      m_bRepaired(false),
      m_bInRun(false),
      m_nWaitingCallers(0),
      m_jitter(GetTickCount()),
      m_nRestSent(0) {
    SetAutoDelete(false);
    Launch();
}

CHalvaronConnectionManager::~CHalvaronConnectionManager() {
    Stop();
    // Stop waits at most 1000 ms, and ~CThread does not wait again for a thread that did not
    // end in it. The members stay until the thread has left Run. Connect tries end within one
    // 50 ms slice of the stop, so this wait is short (a slow name look-up of the server text is
    // the one step it may have to sit out); a thread that leaves Run only now is given its end
    // here. A thread that Windows ended at process exit never leaves Run.
    bool leftRunLate = false;
    while (m_bInRun.load() && !WaitForEnd(5)) {
        leftRunLate = true;
    }
    if (leftRunLate) {
        WaitForEnd(kThreadEndWaitMs);
    }
    SOCKET socket = m_hSocket.exchange(INVALID_SOCKET);
    if (socket != INVALID_SOCKET) {
        closesocket(socket);
    }
    std::memset(m_sessionKey, 0, sizeof(m_sessionKey));
    std::memset(m_sessionIV, 0, sizeof(m_sessionIV));
}

bool CHalvaronConnectionManager::Init() {
    CWaitingCaller waiting(m_nWaitingCallers);
    CMutexLock lock(&m_mutex);
    if (m_bInitialized) {
        return true;
    }

    m_serverAddress = HALVARON_DEFAULT_SERVER;
    std::ifstream file(kConfigurationFile);
    if (file.is_open()) {
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        file.close();
        // As Windows editors save it: a byte-order mark, blanks and line ends around it.
        m_serverAddress = TrimServerText(text);
        if (!IsServerText(m_serverAddress)) {
            LogError("\"%s\" holds no server address (host:port): %s\n", kConfigurationFile,
                     QuoteText(text, 127).c_str());
        }
    }

    const char* key = std::getenv(kServerKeyVariable);
    m_serverPublicKey = (key && *key) ? key : HALVARON_SERVER_PUBLIC_KEY;

    m_bInitialized = true;

    unsigned int number = 0;
    try {
        CryptoPP::AutoSeededRandomPool random(false, 32);
        number = random.GenerateWord32(0, 10000);
    } catch (const CryptoPP::Exception& exception) {
        // The session number only names the session; without the system's random source the
        // tick count serves.
        std::cout << exception.what() << std::endl;
        number = GetTickCount() % 10001;
    }
    m_sessionNumber = ToString(number);
    while (m_sessionNumber.size() < 5) {
        m_sessionNumber.insert(m_sessionNumber.begin(), '0');
    }

    std::cout << "- Connection manager initialized." << std::endl;
    return true;
}

void CHalvaronConnectionManager::Shutdown() {
    Disconnect(true);
    SetRunning(false);
    // Here, outside the Windows loader lock, the thread can end: an unload that follows finds
    // it ended and need not wait.
    WaitForEnd(kThreadEndWaitMs);
}

bool CHalvaronConnectionManager::IsConnected() {
    return m_bInitialized.load() && m_hSocket.load() != INVALID_SOCKET &&
           m_eState.load() >= CONNECTION_STATE_CONNECTED;
}

bool CHalvaronConnectionManager::IsReady() {
    return m_bInitialized.load() && m_hSocket.load() != INVALID_SOCKET &&
           m_eState.load() == CONNECTION_STATE_READY;
}

bool CHalvaronConnectionManager::RequestConnection() {
    // Without the lock, so that the game's thread never waits behind a message being handled:
    // only a connection neither wanted nor there becomes wanted. The other states change only
    // under the lock, and a connection that ends meanwhile is asked for again by the next call.
    int disconnected = CONNECTION_STATE_DISCONNECTED;
    m_eState.compare_exchange_strong(disconnected, CONNECTION_STATE_CONNECTING);
    return true;
}

void CHalvaronConnectionManager::Disconnect(bool full) {
    CWaitingCaller waiting(m_nWaitingCallers);
    // The game's idle disconnect waits for the lock no longer than a transmission. A connection
    // thread that holds it that long is handling a message, and ends with the idle disconnect
    // itself when the message leaves nothing awaited.
    const bool bounded = !full && !IsOwnThread();
    CMutexLock lock(&m_mutex, bounded ? static_cast<DWORD>(kTransmitBoundMs) : INFINITE);
    if (!lock.Held()) {
        std::cout << "Leaving the disconnect to the connection thread" << std::endl;
        return;
    }
    if (!IsConnected()) {
        return;
    }
    closesocket(m_hSocket.exchange(INVALID_SOCKET));
    m_rest.clear();
    m_rest.shrink_to_fit();
    m_nRestSent = 0;
    if (full) {
        std::memset(m_sessionKey, 0, sizeof(m_sessionKey));
        std::memset(m_sessionIV, 0, sizeof(m_sessionIV));
    }
    m_bCanRepair = !full;
    m_eState = CONNECTION_STATE_DISCONNECTED;

    IEvent* event = CreateEventA("disconnect");
    if (event) {
        event->SetBool("full", full);
        PostConnectionEvent(event, 2);
    }
}

bool CHalvaronConnectionManager::TransmitPacket(CPacket* packet) {
    // Fixed before the wait for the mutex: waiting out the connection thread's socket wait,
    // compressing, encrypting and sending take no longer than that wait and the send bound.
    // A send the socket takes at once still goes when the deadline has passed.
    const SocketClock::time_point deadline =
        SocketClock::now() + std::chrono::milliseconds(kTransmitBoundMs);
    CWaitingCaller waiting(m_nWaitingCallers);
    CMutexLock lock(&m_mutex, kTransmitBoundMs);
    if (!lock.Held() || !IsReady() || !packet) {
        return false;
    }
    // The message before goes out whole first.
    if (!SendRest(deadline)) {
        return false;
    }
    try {
        // A failed compression (out of memory) leaves a body that must not go out.
        if (!packet->CompressData()) {
            return false;
        }
        if (!packet->Encrypt(m_sessionKey, m_sessionIV)) {
            return false;
        }
    } catch (const CryptoPP::Exception& exception) {
        std::cout << exception.what() << std::endl;
        return false;
    }
    // The gap that ends a message sent in pieces comes before the next one.
    const SocketClock::time_point gapEnd = m_restEnd + std::chrono::milliseconds(kMessageGapMs);
    if (gapEnd > deadline) {
        return false;
    }
    std::this_thread::sleep_until(gapEnd);

    const int size = packet->m_nSize;
    std::vector<char> shifted(static_cast<size_t>(size));
    ConvertByte(reinterpret_cast<const char*>(packet->m_pData), shifted.data(), size);
    m_lastTaken = SocketClock::now();
    const int sent =
        SendWhileTaken(m_hSocket, shifted.data(), size, deadline, m_lastTaken, kSendBoundMs);
    const bool stopped =
        SocketClock::now() - m_lastTaken >= std::chrono::milliseconds(kSendBoundMs);
    if (sent > 0 && sent < size && !stopped) {
        // The rest goes out on the connection thread as the socket takes it.
        m_rest.swap(shifted);
        m_nRestSent = static_cast<size_t>(sent);
    }
    if (sent == SOCKET_ERROR || sent == size) {
        return sent == size;
    }
    if (stopped) {
        // The socket takes nothing: the stream is cut, and the batch waits for a new connection.
        Disconnect(false);
        return false;
    }
    // Part taken: sent, the rest follows. Nothing taken before the deadline: the stream is
    // whole, and the batch waits.
    return sent > 0;
}

bool CHalvaronConnectionManager::SendRest(SocketClock::time_point deadline) {
    CMutexLock lock(&m_mutex);
    if (m_rest.empty()) {
        return true;
    }
    SOCKET socket = m_hSocket;
    int sent = SOCKET_ERROR;
    if (socket != INVALID_SOCKET) {
        sent = SendWhileTaken(socket, m_rest.data() + m_nRestSent,
                              static_cast<int>(m_rest.size() - m_nRestSent), deadline, m_lastTaken,
                              kSendBoundMs);
    }
    if (sent > 0) {
        m_nRestSent += static_cast<size_t>(sent);
    }
    if (m_nRestSent == m_rest.size()) {
        m_rest.clear();
        m_rest.shrink_to_fit();
        m_nRestSent = 0;
        m_restEnd = SocketClock::now();
        return true;
    }
    if (sent == SOCKET_ERROR ||
        SocketClock::now() - m_lastTaken >= std::chrono::milliseconds(kSendBoundMs)) {
        // The socket takes nothing more: the stream is cut, the connection ends.
        Disconnect(false);
    }
    return false;
}

void CHalvaronConnectionManager::RefreshRepairDeadline() {
    CWaitingCaller waiting(m_nWaitingCallers);
    CMutexLock lock(&m_mutex);
    m_fRepairDeadline = static_cast<float>(GetTime()) + kRepairWindow;
}

// ---- receiving ---------------------------------------------------------------------------------

void CHalvaronConnectionManager::ReceivePacket(CPacket* packet) {
    CMutexLock lock(&m_mutex);
    if (!packet) {
        return;
    }
    packet->m_nReadPos = 0;
    const uint32_t word = packet->ReadLong();
    if (word == CONNECTION_REPLY_REFUSED || word == CONNECTION_REPLY_ACCEPTED) {
        if (!IsConnected()) {
            return;  // the connection ended meanwhile
        }
        if (word == CONNECTION_REPLY_REFUSED) {
            Disconnect(true);
            RequestConnection();
            m_bRepaired = true;
            ScheduleNextHandshake(m_refusals);
        } else {
            m_refusals = BackOff_t();
            m_eState = CONNECTION_STATE_READY;
            CHalvaronRequestManager* requests = CSingleton<CHalvaronRequestManager>::ms_pInstance;
            if (requests) {
                requests->ProcessNow();
            }
        }
        return;
    }

    packet->m_nReadPos = 0;
    const int size = packet->m_nSize;
    SET_ALLOCATION_OWNER();
    unsigned char* plain = new unsigned char[size > 0 ? size : 1];
    ConvertChar(reinterpret_cast<const char*>(packet->m_pData), reinterpret_cast<char*>(plain),
                size);
    SET_ALLOCATION_OWNER();
    delete[] packet->m_pData;
    packet->m_pData = plain;
    packet->m_nCapacity = size;

    try {
        packet->Decrypt(m_sessionKey, m_sessionIV);
        if (!packet->UnCompressData()) {
            std::cout << "Dropping a message that does not decompress" << std::endl;
            return;
        }
    } catch (const CryptoPP::Exception& exception) {
        std::cout << exception.what() << std::endl;
        return;
    }

    CHalvaronRequestManager* requests = CSingleton<CHalvaronRequestManager>::ms_pInstance;
    if (requests) {
        requests->ReceivePacket(packet);
    }
}

int CHalvaronConnectionManager::WaitReadable() {
    for (int i = 0; i < kMaxYieldMs && m_nWaitingCallers > 0; ++i) {
        Sleep(1);
    }
    CMutexLock lock(&m_mutex);
    if (m_rest.empty()) {
        SOCKET socket = m_hSocket;
        return socket == INVALID_SOCKET ? SOCKET_ERROR
                                        : WaitSocket(socket, SOCKET_WAIT_READ, kReadableWaitMs);
    }
    const SocketClock::time_point end =
        SocketClock::now() + std::chrono::milliseconds(kReadableWaitMs);
    for (;;) {
        SOCKET socket = m_hSocket;
        if (socket == INVALID_SOCKET) {
            return SOCKET_ERROR;
        }
        const int left = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - SocketClock::now())
                   .count()));
        if (m_rest.empty()) {
            return WaitSocket(socket, SOCKET_WAIT_READ, left);
        }
        // Room to send wakes the wait too, and the rest of the last message goes on.
        bool readable = false;
        const int result = WaitSocketEither(socket, left, readable);
        if (result == SOCKET_ERROR || readable) {
            return result;
        }
        SendRest(SocketClock::now());
        // The wait's time is up: no data came in it.
        if ((result == 0 || left == 0) && m_hSocket != INVALID_SOCKET) {
            return 0;
        }
    }
}

int CHalvaronConnectionManager::ReceiveBytes(char* buffer, int size) {
    // Under the lock, so that a disconnect on the game's thread cannot close the socket (and the
    // system hand its number to another file) between the check and the read. It follows a
    // wait that found the socket readable, so it returns at once.
    CMutexLock lock(&m_mutex);
    SOCKET socket = m_hSocket;
    if (socket == INVALID_SOCKET) {
        return SOCKET_ERROR;
    }
    return recv(socket, buffer, size, 0);
}

void CHalvaronConnectionManager::ReceiveMessage() {
    if (WaitReadable() == 0) {
        return;
    }
    char buffer[kReceiveBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    // The pieces gather here, growing by doubling: the packet's own growth of twice the piece
    // would copy a long message once for every other piece.
    std::vector<unsigned char> message;

    int received = ReceiveBytes(buffer, kReceiveBufferSize);
    const double start = GetTime();
    double lastPiece = start;
    bool ended = false;  // by the 20 ms gap: the connection goes on
    while (received > 0) {
        if (static_cast<size_t>(received) > kMaxMessageSize - message.size()) {
            std::cout << "Dropping a message of more than " +
                             ToString(static_cast<unsigned int>(kMaxMessageSize)) + " bytes"
                      << std::endl;
            Disconnect(false);
            return;
        }
        const int bound =
            kMaxMessageSeconds + static_cast<int>(message.size() / kMessageBytesPerExtraSecond);
        const double now = GetTime();
        if (now - start > bound) {
            std::cout << "Dropping a message that took more than " + ToString(bound) + " s"
                      << std::endl;
            Disconnect(false);
            return;
        }
        if (now - lastPiece > kMaxMessageSeconds) {
            std::cout << "Dropping a message that stopped for more than " +
                             ToString(kMaxMessageSeconds) + " s"
                      << std::endl;
            Disconnect(false);
            return;
        }
        lastPiece = now;
        message.insert(message.end(), buffer, buffer + received);
        std::memset(buffer, 0, sizeof(buffer));
        if (WaitReadable() == 0) {
            ended = true;
            break;
        }
        received = ReceiveBytes(buffer, kReceiveBufferSize);
    }

    // Also when the server closed the connection: its last answer may stand in these bytes.
    if (!message.empty()) {
        CPacket packet(false);
        packet.Initialize(static_cast<int>(message.size()));
        packet.WriteData(message.data(), static_cast<int>(message.size()));
        ReceivePacket(&packet);
    }
    if (!ended) {
        Disconnect(false);
    }
}

// ---- connecting and the handshake --------------------------------------------------------------

bool CHalvaronConnectionManager::TryConnect(SOCKET socket, const sockaddr_in& address) {
    const sockaddr* target = reinterpret_cast<const sockaddr*>(&address);
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        return connect(socket, target, sizeof(address)) == 0;
    }

    bool connected = connect(socket, target, sizeof(address)) == 0;
    if (!connected) {
        int error = WSAGetLastError();
        bool pending = error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY;
        for (int waited = 0; pending && waited < kConnectTryMs && IsRunning();
             waited += kConnectSliceMs) {
            int result = WaitSocket(socket, SOCKET_WAIT_WRITE, kConnectSliceMs);
            if (result == 0) {
                continue;
            }
            pending = false;
            if (result > 0) {
                int socketError = 0;
                socklen_t length = sizeof(socketError);
                connected = getsockopt(socket, SOL_SOCKET, SO_ERROR,
                                       reinterpret_cast<char*>(&socketError), &length) == 0 &&
                            socketError == 0;
            }
        }
    }

    u_long blocking = 0;
    if (ioctlsocket(socket, FIONBIO, &blocking) == SOCKET_ERROR) {
        connected = false;
    }
    return connected;
}

bool CHalvaronConnectionManager::Connect() {
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        Error("Unable to create the socket !");
        Sleep(kConnectPauseMs);  // no busy turn while the system refuses sockets
        return false;
    }

    std::string server;
    {
        CMutexLock lock(&m_mutex);
        m_hSocket = socket;
        m_eState = CONNECTION_STATE_CONNECTING;
        server = m_serverAddress;
    }
    CNetAddress address(server);
    sockaddr_in target;
    std::memset(&target, 0, sizeof(target));
    address.ToSockAddr(&target);
    std::cout << "Trying to connect to " << address.Format() << std::endl;

    for (int attempt = 0; attempt < kConnectTries && IsRunning(); ++attempt) {
        if (TryConnect(socket, target)) {
            CMutexLock lock(&m_mutex);
            m_connectFailures = BackOff_t();
            return true;
        }
        Sleep(kConnectPauseMs);
    }

    bool firstFailure;
    {
        CMutexLock lock(&m_mutex);
        closesocket(socket);
        m_hSocket = INVALID_SOCKET;
        firstFailure = m_connectFailures.failures == 0;
    }
    // Once until a connect succeeds: an unreachable service must not fill the log.
    if (firstFailure && IsRunning()) {
        Warning("Unable to connect to %s\n", address.Format().c_str());
    }
    return false;
}

void CHalvaronConnectionManager::GenerateSessionKeys() {
    CMutexLock lock(&m_mutex);
    std::memset(m_sessionKey, 0, sizeof(m_sessionKey));
    std::memset(m_sessionIV, 0, sizeof(m_sessionIV));
    CryptoPP::AutoSeededRandomPool random(false, 32);
    random.GenerateBlock(m_sessionKey, sizeof(m_sessionKey));
    random.GenerateBlock(m_sessionIV, sizeof(m_sessionIV));
    for (int i = 0; i < 32; ++i) {
        if (m_sessionKey[i] == 0 || m_sessionKey[i] == CONNECTION_SHIFT_OFFSET) {
            m_sessionKey[i] = 1;
        }
        if (m_sessionIV[i] == 0 || m_sessionIV[i] == CONNECTION_SHIFT_OFFSET) {
            m_sessionIV[i] = 1;
        }
    }
}

void CHalvaronConnectionManager::SendConnectionPacket() {
    CMutexLock lock(&m_mutex);
    m_eState = CONNECTION_STATE_CONNECTED;
    if (GetTime() > static_cast<double>(m_fRepairDeadline)) {
        m_bCanRepair = false;
    }

    if (m_bCanRepair) {
        std::string text(1, static_cast<char>(HANDSHAKE_REPAIR));
        text += m_sessionNumber;
        std::string encrypted;
        try {
            encrypted = RSAEncryptString(m_serverPublicKey.c_str(), text.c_str());
        } catch (const CryptoPP::Exception& exception) {
            std::cout << exception.what() << std::endl;
        }
        m_fRepairDeadline = static_cast<float>(GetTime()) + kRepairWindow;
        if (!encrypted.empty() &&
            SendWithin(m_hSocket, encrypted.data(), static_cast<int>(encrypted.size()),
                       kSendBoundMs) != static_cast<int>(encrypted.size())) {
            // Not taken whole in time: the stream is cut, the next connection repairs again.
            Disconnect(false);
            return;
        }
    } else {
        try {
            GenerateSessionKeys();
        } catch (const CryptoPP::Exception& exception) {
            // No keys can be drawn: never let a handshake or a message go out with weak ones.
            // As after a refusal, the full handshake that follows logs the player on again.
            std::cout << exception.what() << std::endl;
            Disconnect(true);
            m_bRepaired = true;
            return;
        }

        char keys[64];
        ConvertByte(reinterpret_cast<const char*>(m_sessionKey), keys, 32);
        ConvertByte(reinterpret_cast<const char*>(m_sessionIV), keys + 32, 32);
        std::string text(1, static_cast<char>(HANDSHAKE_FULL));
        text.append(keys, sizeof(keys));
        text += m_sessionNumber;
        std::memset(keys, 0, sizeof(keys));

        std::string encrypted;
        try {
            encrypted = RSAEncryptString(m_serverPublicKey.c_str(), text.c_str());
        } catch (const CryptoPP::Exception& exception) {
            std::cout << exception.what() << std::endl;
        }
        Wipe(text);
        // Nothing to send after a failed encryption: the handshake goes on as if sent.
        int sent = 0;
        if (!encrypted.empty()) {
            sent = SendWithin(m_hSocket, encrypted.data(), static_cast<int>(encrypted.size()),
                              kSendBoundMs);
        }
        std::cout << "Sending full connection packet" + ToString(sent) << std::endl;
        if (!encrypted.empty() && sent != static_cast<int>(encrypted.size())) {
            // Not taken whole in time: the service never got the new keys. As after a
            // refusal, the full handshake of the next connection logs the player on again.
            Disconnect(true);
            m_bRepaired = true;
            return;
        }
        m_fRepairDeadline = static_cast<float>(GetTime()) + kRepairWindow;

        IEvent* event = CreateEventA("connected");
        if (event) {
            event->SetBool("connected", true);
            event->SetBool("connection_repaired", m_bRepaired);
            PostConnectionEvent(event, 4);
        }
    }
    m_bRepaired = false;
}

// ---- the connection thread ---------------------------------------------------------------------

void CHalvaronConnectionManager::ScheduleNextHandshake(BackOff_t& streak) {
    CMutexLock lock(&m_mutex);
    ++streak.failures;
    if (streak.failures < 2) {
        // At once: after a refused repair, the full handshake logs the player on again.
        streak.nextTime = 0.0;
        return;
    }
    const double backOff = std::min(
        kMaxBackOffSeconds, std::ldexp(kFirstBackOffSeconds, std::min(streak.failures - 2, 16)));
    // Between half and all of it, so that many clients refused together spread out.
    std::uniform_real_distribution<double> share(0.5, 1.0);
    streak.nextTime = GetTime() + backOff * share(m_jitter);
}

bool CHalvaronConnectionManager::HandshakeDue() {
    CMutexLock lock(&m_mutex);
    const double now = GetTime();
    return now >= m_refusals.nextTime && now >= m_connectFailures.nextTime;
}

void CHalvaronConnectionManager::Turn() {
    const int state = m_eState;
    if (state >= CONNECTION_STATE_CONNECTED) {
        ReceiveMessage();
    } else if (state == CONNECTION_STATE_CONNECTING && HandshakeDue()) {
        if (Connect()) {
            SendConnectionPacket();
        } else {
            ScheduleNextHandshake(m_connectFailures);
        }
    } else {
        Sleep(kIdleSleepMs);
    }
}

DWORD CHalvaronConnectionManager::Run() {
    m_bInRun = true;
    while (IsRunning()) {
        try {
            Turn();
        } catch (const std::bad_alloc&) {
            // Out of memory here must not end the game: the message goes, and so does the
            // connection, whose stream is no longer followed.
            std::cout << "Out of memory: dropping the message and ending the connection"
                      << std::endl;
            try {
                Disconnect(false);
            } catch (const std::bad_alloc&) {
                // The socket is closed before the event that could not be queued.
            }
        }
    }
    m_bInRun = false;
    return 0;
}

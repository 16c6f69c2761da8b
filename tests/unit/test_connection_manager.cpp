/*
 * Exercises the client's connection manager end to end: byte shift, control words, encrypted data
 * messages, framing by gaps, send and receive time bounds, configuration, session keys, handshake
 * and reconnecting. Most tests use the QuietManager fixture, which stops the manager's own thread
 * and calls its steps directly, with one end of a Unix socket pair in the manager and the other in
 * the test's hands. ConnectionManagerTestPeer reads and sets the guarded members,
 * RecordingListener collects posted events and RecordLine collects answer lines, while OpenSSL and
 * zlib rebuild the wire format independently. The two ConnectionThread tests leave the real thread
 * running against loopback sockets. The event manager, request manager, g_lines and test clock are
 * shared by the whole process, so tests clear, drain or restore what they use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics.h"
#include "EventManager.h"
#include "HalvaronConnectionManager.h"
#include "HalvaronSettings.h"
#include "Packet.h"
#include "TestSupport.h"
#include "halvaronrequestmanager.h"

using ::testing::HasSubstr;

namespace {
// Declared ahead because open() below has to stand outside the namespace with C linkage, while the
// function it calls needs g_randomSourceFails, which is defined further down.
int OpenUnlessRandomSource(const char* next, const char* path, int flags, mode_t mode);
}  // namespace

// Takes the place of the C library's open() for the whole test program, so every call that
// resolves here passes through the random source check and is otherwise handed on unchanged.
extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    // The third argument is fetched only under O_CREAT, since reading a variadic argument the
    // caller did not pass is undefined behaviour. Without that flag 0 is handed on.
    const mode_t mode = (flags & O_CREAT) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    return OpenUnlessRandomSource("open", path, flags, mode);
}

// Where the large-file name is the one called.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

// Reaches into the manager's guarded state; used only while its thread is stopped.
struct ConnectionManagerTestPeer {
    // Holds just a reference, so a peer is cheap to make for a single call, as the fixture's
    // peer() does, but it must not outlive the manager it was made from.
    explicit ConnectionManagerTestPeer(CHalvaronConnectionManager& manager) : m(manager) {}
    CHalvaronConnectionManager& m;

    const std::string& Server() { return m.m_serverAddress; }
    const std::string& SessionNumber() { return m.m_sessionNumber; }
    const std::string& PublicKey() { return m.m_serverPublicKey; }
    void SetPublicKey(const std::string& key) { m.m_serverPublicKey = key; }
    int State() { return m.m_eState; }
    void SetState(int state) { m.m_eState = state; }
    SOCKET Socket() { return m.m_hSocket; }
    void SetSocket(SOCKET socket) { m.m_hSocket = socket; }
    void SetInitialized() { m.m_bInitialized = true; }
    unsigned char* Key() { return m.m_sessionKey; }
    unsigned char* IV() { return m.m_sessionIV; }
    bool CanRepair() { return m.m_bCanRepair; }
    void SetCanRepair(bool can) { m.m_bCanRepair = can; }
    bool Repaired() { return m.m_bRepaired; }
    void SetRepaired(bool repaired) { m.m_bRepaired = repaired; }
    float Deadline() { return m.m_fRepairDeadline; }
    void SetDeadline(float deadline) { m.m_fRepairDeadline = deadline; }
    bool InRun() { return m.m_bInRun; }
    void ReceiveMessage() { m.ReceiveMessage(); }
    int ConnectFailures() {
        // Read under the lock because the ConnectionThread test polls it while the manager's own
        // thread is counting failures.
        return Locked([this] { return m.m_connectFailures.failures; });
    }
    // These take the lock, as a waiting caller whom the connection thread lets in: the test's
    // own thread may be sending the rest meanwhile.
    size_t RestLeft() {
        // m_nRestSent is an offset into m_rest, so the difference is the number of bytes of a
        // partly sent message that still have to go out. It is 0 both when nothing was left over
        // and when the rest has been sent.
        return Locked([this] { return m.m_rest.size() - m.m_nRestSent; });
    }
    SocketClock::time_point RestEnd() {
        return Locked([this] { return m.m_restEnd; });
    }
    template <typename Read>
    auto Locked(Read read) -> decltype(read()) {
        // The count goes up before the lock is asked for and down as soon as it is held, so that
        // it covers exactly the time spent waiting. Raised after the lock it would announce
        // nobody, and left raised it would announce a caller who is already served.
        ++m.m_nWaitingCallers;
        CMutexLock lock(&m.m_mutex);
        --m.m_nWaitingCallers;
        return read();
    }
    // Holds the manager's mutex for `milliseconds` on a thread of its own, as a connection thread
    // handling a long message does; returns once that thread has it.
    std::thread HoldMutex(int milliseconds) {
        // The thread refers to this local by reference. That holds because the function does not
        // return before the flag is set, and the thread does not use it afterwards; `milliseconds`
        // is captured by value since it is needed for longer.
        std::atomic<bool> held(false);
        std::thread holder([this, milliseconds, &held] {
            CMutexLock lock(&m.m_mutex);
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        });
        while (!held) {
            std::this_thread::yield();
        }
        // The caller has to join the returned thread before the manager goes away: a std::thread
        // destroyed while joinable ends the program, and the thread still has the manager's mutex
        // to release.
        return holder;
    }
};

namespace {

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Records the events that reach the event manager.
struct RecordingListener : IEventListener {
    // Plain copies of what the tests compare, taken during dispatch, so that a test can look at
    // them after DispatchEvents() has returned without touching the event again.
    struct Seen {
        std::string name;
        int priority;
        bool full;
        bool connected;
        bool repaired;
    };
    std::vector<Seen> seen;
    bool OnEvent(IEvent* event) override {
        seen.push_back({event->GetName(), event->GetPriority(), event->GetBool("full", false),
                        event->GetBool("connected", false),
                        event->GetBool("connection_repaired", false)});
        return true;
    }
};

// Uses the event manager that is already registered, or builds one that lives until the program
// ends. The pointer is read again after the static is built, so this relies on the constructor
// registering the object. Because the instance is shared, events queued by one test are still
// there for the next unless somebody dispatches them.
IEventManager* Events() {
    if (!CSingleton<IEventManager>::ms_pInstance) {
        static CEventManager local;
    }
    return CSingleton<IEventManager>::ms_pInstance;
}

// Answer lines handed on by the request manager.
std::mutex g_linesMutex;
// One entry for each line handed on, appended under g_linesMutex. Tests that run the receiving
// code on their own thread read and clear it without the lock; a new test that receives on another
// thread has to take it.
std::vector<std::string> g_lines;
bool RecordLine(const std::string& line, bool /*answered*/) {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.push_back(line);
    return true;
}

// Sets the handler on each call and not just when the instance is made, so a test that calls this
// gets its lines in g_lines whichever handler was there before.
CHalvaronRequestManager* Requests() {
    if (!CSingleton<CHalvaronRequestManager>::ms_pInstance) {
        static CHalvaronRequestManager local;
    }
    CSingleton<CHalvaronRequestManager>::ms_pInstance->SetPacketHandler(&RecordLine);
    return CSingleton<CHalvaronRequestManager>::ms_pInstance;
}

// AES-256-CBC with PKCS #7 padding through OpenSSL; empty result when decryption fails.
std::vector<unsigned char> Aes(bool encrypt, const unsigned char* key, const unsigned char* iv,
                               const std::vector<unsigned char>& in) {
    // Both directions share this path. CBC uses a 16-byte block, so OpenSSL reads 32 bytes of key
    // but only the first 16 bytes of `iv`, although the manager's array holds 32.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes when encrypting, so 32 spare bytes are enough: 11 bytes become
    // 16, and 16 bytes become 32.
    std::vector<unsigned char> out(in.size() + 32);
    int length = 0;
    int tail = 0;
    // The steps are chained with && so that a failed one skips the rest. On decryption it is the
    // final step that notices bad padding or an incomplete block, and then the result is emptied,
    // so half-decrypted bytes never reach a comparison.
    bool ok =
        EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) &&
        EVP_CipherUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size())) &&
        EVP_CipherFinal_ex(context, out.data() + length, &tail);
    EVP_CIPHER_CTX_free(context);
    out.resize(ok ? length + tail : 0);
    return out;
}

// Adds modulo 256, so shifting by -0x37 and then by 0x37 gives the input back. The header byte
// 0x01 shifted by -0x37 is 0xCA. Encrypted bytes get the negative shift to become wire bytes, and
// wire bytes get the positive one before decryption.
std::vector<unsigned char> Shift(const std::vector<unsigned char>& in, int by) {
    std::vector<unsigned char> out;
    for (unsigned char byte : in) {
        out.push_back(static_cast<unsigned char>(byte + by));
    }
    return out;
}

// While it lives, the system's random source cannot be opened: Crypto++ opens it through the
// open() at the top of this file, which the test program puts in front of the C library's.
std::atomic<bool> g_randomSourceFails{false};

// A scope guard over one process-wide flag, so it affects every thread that opens the source
// meanwhile. It does not nest: the first guard to be destroyed ends the failure for the others
// too.
class RandomSourceFails {
public:
    RandomSourceFails() { g_randomSourceFails = true; }
    ~RandomSourceFails() { g_randomSourceFails = false; }
};

int OpenUnlessRandomSource(const char* next, const char* path, int flags, mode_t mode) {
    // The exact path is compared, so other files open normally while the guard is alive. The null
    // check comes first because strcmp must not be given a null pointer.
    if (g_randomSourceFails && path && std::strcmp(path, "/dev/urandom") == 0) {
        errno = ENOENT;
        return -1;
    }
    using OpenFn = int (*)(const char*, int, ...);
    // RTLD_NEXT looks for the name in the libraries after this program, which finds the C
    // library's function. Calling open() by name here would come straight back to the replacement
    // above and recurse without end.
    return reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, next))(path, flags, mode);
}

// A manager whose thread has been stopped, so that the test drives it alone, with a connected
// socket pair standing in for the server.
class QuietManager : public ::testing::Test {
protected:
    // The manager's constructor starts a thread, which must be gone before the test touches
    // guarded members without the lock. The fixed 60 ms come before the first look at InRun(),
    // because that flag reads the same for a thread that has not entered its run yet as for one
    // that has left it.
    void SetUp() override {
        manager.reset(new CHalvaronConnectionManager());
        manager->Shutdown();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        while (peer().InRun()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    }
    void TearDown() override {
        // The manager's end is closed here only while the manager still holds it. After a
        // disconnect the manager has closed it already, and the same descriptor number may by then
        // belong to something else. The member is cleared first so that the manager's destruction
        // does not close it a second time.
        if (peer().Socket() == sockets[0]) {
            peer().SetSocket(INVALID_SOCKET);
            close(sockets[0]);
        }
        // A test that closes the server's end itself sets this to -1, as
        // TransmitReportsAFailedSend does, and so keeps it from being closed twice.
        if (sockets[1] >= 0) {
            close(sockets[1]);
        }
        manager.reset();
    }

    ConnectionManagerTestPeer peer() { return ConnectionManagerTestPeer(*manager); }

    // The listener records the events posted from now on.
    static void Listen(RecordingListener& listener) {
        // The listener normally sits on the test's stack, so the test has to call RemoveListener()
        // before it returns; the event manager outlives it.
        Events()->AddListener(&listener);
        listener.StartListening();
        // Events left in the shared queue by earlier work are delivered now and then forgotten, so
        // that a later check for exactly one event counts only what the test itself caused.
        Events()->DispatchEvents();
        listener.seen.clear();
    }

    // A fresh socket pair in place of the last one.
    void NewPair() {
        // Follows the same ownership rule as TearDown(). If the last round ended in a disconnect,
        // only the server's end is left to close. A fresh pair also discards bytes that the
        // previous round left unread.
        if (peer().Socket() == sockets[0]) {
            peer().SetSocket(INVALID_SOCKET);
            close(sockets[0]);
        }
        close(sockets[1]);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    }

    // Skips connecting and the handshake: the manager is put straight into the wanted state with a
    // live socket. Init() comes first because TransmitPacket() refuses before it; calling it again
    // in a loop is harmless, since a second Init() keeps the first one's values.
    void Connect(int state) {
        manager->Init();
        peer().SetSocket(sockets[0]);
        peer().SetState(state);
    }

    // Gives recognisable keys: the key runs from 0x41 to 0x60 and the IV from 0x81 to 0xA0. None
    // of these bytes is zero, so a test can tell kept keys from wiped ones by looking at a single
    // byte.
    void FillKeys() {
        for (int i = 0; i < 32; ++i) {
            peer().Key()[i] = static_cast<unsigned char>(0x41 + i);
            peer().IV()[i] = static_cast<unsigned char>(0x81 + i);
        }
    }

    // Hands the bytes over as one finished message, so the socket, the gap framing and the time
    // bounds play no part. Those are covered by the tests that call ReceiveMessage().
    void Receive(const std::vector<unsigned char>& bytes) {
        CPacket packet(false);
        packet.WriteData(bytes.data(), static_cast<int>(bytes.size()));
        manager->ReceivePacket(&packet);
    }

    // Everything the peer end can read now.
    std::vector<unsigned char> ReadPeer() {
        std::vector<unsigned char> all;
        unsigned char buffer[4096];
        for (;;) {
            // Never blocks: no data, a closed end and an error all finish the loop alike. An empty
            // result therefore shows that nothing was sent only if the sending call has already
            // returned.
            ssize_t n = recv(sockets[1], buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            all.insert(all.end(), buffer, buffer + n);
        }
        return all;
    }

    testsupport::ScopedWorkingDirectory directory;
    std::unique_ptr<CHalvaronConnectionManager> manager;
    int sockets[2] = {-1, -1};
};

}  // namespace

// ---- the byte shift ----------------------------------------------------------------------------

TEST(ConvertByteChar, ShiftEveryByteByTheOffsetBothWays) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    std::string shifted(256, '\0');
    std::string back(256, '\0');
    // The first call subtracts 0x37 and the second adds it, both modulo 256. 0x37 becomes 0 and
    // 0x00 becomes 0xC9. Taking all 256 values shows that the two are exact inverses and that a
    // zero byte does not end the conversion early.
    ConvertByte(all.data(), &shifted[0], 256);
    ConvertChar(shifted.data(), &back[0], 256);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ((i - 0x37) & 0xFF, static_cast<unsigned char>(shifted[i])) << i;
    }
    EXPECT_EQ(all, back);
    EXPECT_EQ(0, shifted[0x37]);
    // Applied to the unshifted table this checks the upward wrap by itself: 0xFF + 0x37 is 0x136,
    // of which 0x36 remains. The round trip alone would also pass with both directions swapped.
    ConvertChar(all.data(), &back[0], 256);
    EXPECT_EQ(0x36, static_cast<unsigned char>(back[0xFF]));
}

TEST(ConvertByteChar, NullPointersAreReportedAndNothingIsWritten) {
    // The answer is set beforehand so that the reports come back at once and the test goes on past
    // each of them.
    PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
    char out[4] = {'a', 'b', 'c', 'd'};
    int before = PlatformTesting::MessageBoxCount();
    ConvertByte(nullptr, out, 4);
    EXPECT_THAT(PlatformTesting::LastMessageBoxText(), HasSubstr("str"));
    ConvertChar("wxyz", nullptr, 4);
    EXPECT_THAT(PlatformTesting::LastMessageBoxText(), HasSubstr("out"));
    EXPECT_EQ(before + 2, PlatformTesting::MessageBoxCount());
    // Compared with an explicit length of 4, because the array has no terminating zero.
    EXPECT_EQ(std::string("abcd"), std::string(out, 4));
}

// ---- control words -----------------------------------------------------------------------------

TEST_F(QuietManager, AcceptedWordMakesTheConnectionReadyAndIgnoresTrailingBytes) {
    // The second message carries five more bytes, one of them zero, behind the same four. It has
    // to act just like the bare word, so the word is recognised by the start of the message and
    // not by its length.
    const std::vector<std::vector<unsigned char>> messages = {
        {0xFE, 0xCA, 0x0D, 0x60},
        {0xFE, 0xCA, 0x0D, 0x60, 'x', 'y', 'z', 0x00, 0x17},
    };
    for (const auto& message : messages) {
        Connect(CONNECTION_STATE_CONNECTED);
        // Between the sent handshake and the accepting word the manager counts as connected but
        // not as ready, and it is readiness that allows transmitting.
        EXPECT_TRUE(manager->IsConnected());
        EXPECT_FALSE(manager->IsReady());
        Receive(message);
        EXPECT_EQ(CONNECTION_STATE_READY, peer().State());
        EXPECT_TRUE(manager->IsReady());
    }
}

TEST_F(QuietManager, AcceptedWordOpensTheRequestGate) {
    CHalvaronRequestManager* requests = Requests();
    Connect(CONNECTION_STATE_CONNECTED);
    Receive({0xFE, 0xCA, 0x0D, 0x60});
    // The gate is a point in time. It is open when the next processing time is not in the future,
    // so requests may go out in the same moment the server accepts.
    EXPECT_LE(requests->GetNextProcessTime(), GetTime());
}

TEST_F(QuietManager, RefusedWordEndsTheSessionAndAsksForAFullHandshake) {
    RecordingListener listener;
    Events()->AddListener(&listener);
    listener.StartListening();
    Events()->DispatchEvents();
    listener.seen.clear();

    Connect(CONNECTION_STATE_READY);
    FillKeys();
    Receive({0xED, 0xAC, 0xEF, 0x0D});

    // A refusal goes on to CONNECTING and not to DISCONNECTED, so a new attempt is already under
    // way without RequestConnection(). Repair is ruled out and both key blocks are wiped, which
    // leaves the full handshake as the one way on.
    EXPECT_EQ(CONNECTION_STATE_CONNECTING, peer().State());
    EXPECT_EQ(INVALID_SOCKET, peer().Socket());
    EXPECT_FALSE(peer().CanRepair());
    // This flag is kept until the next full handshake, which reports it as "connection_repaired"
    // in its "connected" event and then clears it.
    EXPECT_TRUE(peer().Repaired());
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(0, peer().Key()[i]);
        EXPECT_EQ(0, peer().IV()[i]);
    }
    Events()->DispatchEvents();
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_EQ(2, listener.seen[0].priority);
    EXPECT_TRUE(listener.seen[0].full);
    Events()->RemoveListener(&listener);
}

TEST_F(QuietManager, ControlWordAfterTheConnectionEndedChangesNothing) {
    // Just Init(), without Connect(): the state stays DISCONNECTED, as when a word is handled
    // after the connection has already been dropped. The accepting word must not revive it, and
    // the refusing word must not wipe keys that a repair could still use.
    manager->Init();
    FillKeys();
    for (auto word : {std::vector<unsigned char>{0xFE, 0xCA, 0x0D, 0x60},
                      std::vector<unsigned char>{0xED, 0xAC, 0xEF, 0x0D}}) {
        Receive(word);
        EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
        EXPECT_FALSE(peer().Repaired());
        EXPECT_EQ(0x41, peer().Key()[0]);
    }
}

// ---- received data messages --------------------------------------------------------------------

TEST_F(QuietManager, MessagesThatDoNotDecryptAreDroppedWithTheErrorText) {
    Connect(CONNECTION_STATE_READY);
    FillKeys();
    Requests();
    g_lines.clear();
    // None of these lengths is a multiple of the 16-byte block; 17 is one block and one byte over.
    // The printed text is compared whole, so each message gives exactly one error line, and the
    // connection survives it.
    for (size_t length : {1u, 2u, 3u, 17u}) {
        ::testing::internal::CaptureStdout();
        Receive(std::vector<unsigned char>(length, 'Q'));
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(
            "StreamTransformationFilter: ciphertext length is not a multiple of block "
            "size\n",
            out)
            << length;
        EXPECT_EQ(CONNECTION_STATE_READY, peer().State());
    }
    EXPECT_TRUE(g_lines.empty());
}

// Layers built with OpenSSL and zlib: shift, AES, header byte, body.
TEST_F(QuietManager, DataMessagesReachTheRequestManagerOnlyWhenEveryLayerComesOff) {
    Connect(CONNECTION_STATE_READY);
    FillKeys();
    Requests();
    const std::string answer = "1 42 0 1\n";
    std::string longText;
    while (longText.size() < 400) {
        longText += "2 7 1 \"a rather long answer line that compresses well\"\n";
    }
    // compressBound() gives the largest size compress2() can need, so the call cannot fail for
    // want of room. The buffer is cut to the real length afterwards, or trailing zeros would
    // become part of the message.
    std::vector<unsigned char> zipped(compressBound(longText.size()));
    uLongf zippedLength = zipped.size();
    ASSERT_EQ(Z_OK, compress2(zipped.data(), &zippedLength,
                              reinterpret_cast<const Bytef*>(longText.data()), longText.size(), 9));
    zipped.resize(zippedLength);

    struct Case {
        const char* name;
        std::vector<unsigned char> layer;  // header byte and payload
        bool handedOn;
    };
    std::vector<unsigned char> stored = Bytes(answer);
    // The first byte under the encryption tells how the body is packed: 0x01 for bytes stored as
    // they are, 0x02 for a zlib stream.
    stored.insert(stored.begin(), 0x01);
    std::vector<unsigned char> compressed = zipped;
    compressed.insert(compressed.begin(), 0x02);
    // Removes the stream's four-byte checksum and the end of its compressed data, so decompression
    // can never reach a proper end.
    std::vector<unsigned char> cut(compressed.begin(), compressed.end() - 8);
    std::vector<unsigned char> corrupt = compressed;
    // Index 0 is the header byte and 1 and 2 are zlib's own two-byte header, so index 3 is the
    // first byte of compressed data. The message still decrypts properly; the damage shows only in
    // the last layer.
    corrupt[3] ^= 0x5A;
    const std::vector<Case> cases = {
        {"stored", stored, true},
        {"zlib", compressed, true},
        {"zlib cut short", cut, false},
        {"zlib corrupt", corrupt, false},
    };
    for (const Case& c : cases) {
        g_lines.clear();
        // Builds the layers in the order of a sender: encrypt first, then shift down by 0x37. The
        // manager takes them off in reverse, and a failure in any of them must leave g_lines
        // empty.
        Receive(Shift(Aes(true, peer().Key(), peer().IV(), c.layer), -0x37));
        EXPECT_EQ(c.handedOn, !g_lines.empty()) << c.name;
        if (c.handedOn && !g_lines.empty()) {
            EXPECT_THAT(g_lines[0], HasSubstr(c.layer[0] == 0x01 ? "1 42" : "2 7"));
        }
    }
}

// The receive turn on the socket: a long message arrives whole; a server that goes on sending
// past the size bound is dropped after the bound, not gathered without end.
TEST_F(QuietManager, ReceiveGathersLongMessagesWholeAndStopsAtTheSizeBound) {
    testsupport::ScopedCommaLocale locale;  // the bound is printed without digit grouping
    ASSERT_TRUE(locale.Active());
    Connect(CONNECTION_STATE_READY);
    FillKeys();
    Requests();
    RecordingListener listener;
    Events()->AddListener(&listener);
    listener.StartListening();
    Events()->DispatchEvents();
    listener.seen.clear();

    // Sends `bytes` (then, when `endless`, junk until stopped) without ever blocking.
    std::atomic<bool> stop(false);
    // Counts what the socket accepted, which is more than the client has read by up to the
    // socket's buffering. The limit checked at the end allows 4 MiB for that.
    std::atomic<long long> written(0);
    auto serve = [&](std::vector<unsigned char> bytes, bool endless) {
        size_t offset = 0;
        while (!stop) {
            if (offset == bytes.size()) {
                if (!endless) {
                    return;
                }
                bytes.assign(64 * 1024, 'Q');
                offset = 0;
            }
            ssize_t n = send(sockets[1], bytes.data() + offset, bytes.size() - offset,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                offset += static_cast<size_t>(n);
                written += n;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Waits for room at most 5 ms at a time, so that `stop` is noticed even when the
                // client has ceased to read and the socket stays full.
                pollfd writable = {sockets[1], POLLOUT, 0};
                poll(&writable, 1, 5);
            } else {
                return;  // the client closed the connection
            }
        }
    };

    std::string body;
    const std::string line = "2 7 1 \"" + std::string(1000, 'a') + "\"\n";
    // Each line is 1009 bytes long, so the body has 201800 bytes, and the server's side has to
    // keep sending while the client is already reading. That is why it runs on a thread of its
    // own.
    for (int i = 0; i < 200; ++i) {
        body += line;
    }
    std::vector<unsigned char> layer = Bytes(body);
    layer.insert(layer.begin(), 0x01);
    g_lines.clear();
    ::testing::internal::CaptureStdout();
    std::thread whole(serve, Shift(Aes(true, peer().Key(), peer().IV(), layer), -0x37), false);
    peer().ReceiveMessage();
    whole.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(200u, g_lines.size());
    EXPECT_EQ(CONNECTION_STATE_READY, peer().State());

    // Stopped from here when the connection does not end in time.
    written = 0;
    ::testing::internal::CaptureStdout();
    // With an empty first message the offset equals the size at once, so the server goes straight
    // to blocks of 64 KiB of junk.
    std::thread endless(serve, std::vector<unsigned char>(), true);
    std::atomic<bool> done(false);
    std::thread receiving([&] {
        // One turn may return before the bound is reached, for instance when a gap on a busy
        // machine ends the junk early. The turns go on until the manager has given up its socket
        // or the test stops waiting.
        while (!stop && peer().Socket() != INVALID_SOCKET) {
            peer().ReceiveMessage();
        }
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before `stop` is set, because `stop` also ends the receiving loop, which then sets
    // `done`. Taken afterwards it would always be true.
    const bool endedInTime = done;
    stop = true;
    endless.join();
    receiving.join();
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(endedInTime);
    // 67108864 is 64 MiB. Under the comma locale a stream with digit grouping would print
    // 67.108.864, so the plain digits show that the message does not depend on the game's locale.
    EXPECT_THAT(out, HasSubstr("Dropping a message of more than 67108864 bytes"));
    EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
    EXPECT_EQ(INVALID_SOCKET, peer().Socket());
    // Reading stopped at the bound: at most the socket buffers' worth went out beyond it.
    EXPECT_LT(written.load(), static_cast<long long>(PACKET_MAX_UNCOMPRESSED_SIZE) + (4 << 20));
    // Still the 200 lines of the first message: nothing gathered from the dropped one was handed
    // on.
    EXPECT_EQ(200u, g_lines.size());
    Events()->DispatchEvents();
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].full);
    Events()->RemoveListener(&listener);
}

// A message may take 10 s plus a second for every 64 KiB gathered, and may pause for at most
// 10 s. The server's pieces follow each other at once; the test clock moves between them, after
// the client has read each one.
TEST_F(QuietManager, ReceiveTimeBoundFollowsTheFloorRateAndAPause) {
    Requests();
    std::string body;
    const std::string line = "2 7 1 \"" + std::string(1000, 'a') + "\"\n";
    // Lines of 1009 bytes are added until the body passes 4 MiB less 64 bytes, which takes 4157
    // lines or 4194413 bytes. That makes about 64 steps of 64 KiB.
    while (body.size() < (4u << 20) - 64) {
        body += line;
    }
    const size_t lines = body.size() / line.size();
    // The rates can be traced by hand. 64 steps of 0.98 s take about 63 s, within the allowance of
    // 10 s + 64 s. 64 steps of 0.05 s take 3.2 s, and a 9.5 s pause makes 12.7 s. With a 10.5 s
    // pause the message ends at half, after 1.6 s + 10.5 s = 12.1 s. Single bytes at 0.015 s reach
    // 10 s after about 667 of the 1400.
    struct Case {
        const char* name;
        size_t bytes;  // on the wire: a valid message of `body` when 0
        size_t piece;  // bytes per step
        double secondsPerStep;
        double pauseAtHalf;   // once, after half of the bytes
        const char* dropped;  // the line, or nullptr when the message comes whole
        double from, to;      // the test clock's span of the message lies between these
    };
    const std::vector<Case> cases = {
        // Past the bound of 10 s and 1 s per MiB.
        {"4 MiB a little faster than 64 KiB/s", 0, 64 << 10, 0.98, 0.0, nullptr, 60, 64},
        {"4 MiB at 1.3 MiB/s with a 9.5 s pause", 0, 64 << 10, 0.05, 9.5, nullptr, 12, 13},
        // Its time runs out after about 47 s, at 2.3 MiB.
        {"slower than 64 KiB/s", 3u << 20, 64 << 10, 1.25, 0.0,
         "Dropping a message that took more than ", 45, 55},
        {"4 MiB at 1.3 MiB/s with a 10.5 s pause", 4u << 20, 64 << 10, 0.05, 10.5,
         "Dropping a message that stopped for more than 10 s\n", 11, 13},
        {"a byte every 15 ms", 1400, 1, 0.015, 0.0, "Dropping a message that took more than 10 s\n",
         9, 11},
    };
    // From here the manager's time moves only through AdvanceClock(), so a minute-long transfer
    // runs in far less real time. The gap that ends a message is still measured in real time,
    // which is why attempts can be split and are repeated.
    PlatformTesting::FreezeClock(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A real gap over 20 ms (a loaded machine) splits the message: that attempt is made again.
        bool whole = false;
        // `whole` means that the attempt showed what the case is about: all lines arrived, or a
        // drop was reported. A split attempt leaves it false and is repeated on a new socket pair,
        // up to three times.
        for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
            NewPair();
            Connect(CONNECTION_STATE_READY);
            FillKeys();
            std::vector<unsigned char> wire(c.bytes, 'Q');
            if (c.bytes == 0) {
                std::vector<unsigned char> layer = Bytes(body);
                layer.insert(layer.begin(), 0x01);
                wire = Shift(Aes(true, peer().Key(), peer().IV(), layer), -0x37);
            }
            g_lines.clear();
            const double started = GetTime();
            double end = started;
            std::thread serve([&] {
                bool paused = false;
                for (size_t offset = 0; offset < wire.size();) {
                    const size_t size = std::min(c.piece, wire.size() - offset);
                    ssize_t n = send(sockets[1], wire.data() + offset, size, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;  // the client closed the connection
                    }
                    offset += static_cast<size_t>(n);
                    // Until the client has read it, or has closed its end.
                    int unread = 1;
                    // Asks the client's own end how many bytes it has not read yet. `unread`
                    // starts at 1 so that a failing call, after the manager has closed the
                    // descriptor, leaves it above zero and the thread stops instead of moving the
                    // clock any further.
                    while (unread > 0 && ioctl(sockets[0], FIONREAD, &unread) == 0) {
                        std::this_thread::yield();
                    }
                    if (unread != 0) {
                        return;
                    }
                    // The step's time is scaled by the bytes really sent, so a shorter last piece
                    // costs proportionally less: 16 KiB of a 64 KiB step take a quarter of its
                    // seconds.
                    PlatformTesting::AdvanceClock(c.secondsPerStep * n / c.piece);
                    if (!paused && c.pauseAtHalf > 0 && offset >= wire.size() / 2) {
                        paused = true;
                        PlatformTesting::AdvanceClock(c.pauseAtHalf);
                    }
                    end = GetTime();
                }
            });
            ::testing::internal::CaptureStdout();
            peer().ReceiveMessage();
            std::string out = ::testing::internal::GetCapturedStdout();
            // The join comes before `end` is read, because the serving thread writes it without a
            // lock.
            serve.join();
            if (!c.dropped) {
                whole = g_lines.size() == lines;
                if (whole) {
                    EXPECT_EQ(std::string::npos, out.find("Dropping")) << out;
                    EXPECT_EQ(CONNECTION_STATE_READY, peer().State());
                }
                // A message meant to arrive has no time span to check beyond its arrival; the loop
                // condition decides whether another attempt is needed.
                continue;
            }
            whole = out.find("Dropping") != std::string::npos;
            if (whole) {
                EXPECT_THAT(out, HasSubstr(c.dropped));
                EXPECT_TRUE(g_lines.empty());
                EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
            }
            if (whole) {
                EXPECT_GE(end - started, c.from);
                EXPECT_LE(end - started, c.to);
            }
        }
        EXPECT_TRUE(whole) << "every attempt was split by a real gap";
    }
    PlatformTesting::FreezeClock(false);
}

// A signal that interrupts the wait for data is no data and no lost connection: the thread
// neither ends the connection nor sits in a read that holds the lock the game's thread needs.
TEST_F(QuietManager, AnInterruptedWaitForDataKeepsTheConnectionAndTheLockFree) {
    // The handler does nothing, but it has to exist, since the default action of SIGUSR1 ends the
    // process. SA_RESTART is not set, so a system call that can be interrupted returns with EINTR
    // instead of resuming unseen.
    struct sigaction quiet = {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &quiet, &previous));
    Connect(CONNECTION_STATE_READY);

    std::atomic<bool> stop(false);
    std::thread receiving([&] {
        while (!stop && peer().Socket() != INVALID_SOCKET) {
            peer().ReceiveMessage();
        }
    });
    // Fifty signals at 3 ms spread over at least 150 ms, aimed at the receiving thread itself, so
    // that they arrive in the middle of its waits for data.
    for (int i = 0; i < 50; ++i) {
        pthread_kill(receiving.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(CONNECTION_STATE_READY, peer().State());

    // A byte from the server would free a read stuck under the lock; it is sent only late.
    std::atomic<bool> released(false);
    // A safety line against a hang: after about 2 s without release it sends one byte, which frees
    // a blocked read. Disconnect() would then return too late for the 1 s limit, so the test fails
    // instead of standing still.
    std::thread rescue([&] {
        for (int i = 0; i < 200 && !released; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!released) {
            send(sockets[1], "x", 1, MSG_NOSIGNAL);
        }
    });
    auto start = std::chrono::steady_clock::now();
    manager->Disconnect(false);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Set before the joins, so that the rescuing thread leaves at its next check and sends nothing
    // in the normal case.
    released = true;
    stop = true;
    rescue.join();
    receiving.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
}

// The gap is the whole framing: a pause under 20 ms between two pieces joins them into one
// message, a longer one ends the message. Gaps are measured at the sending end; an attempt whose
// sleep overshot its band is made again.
TEST_F(QuietManager, AGapUnderTwentyMillisecondsJoinsThePiecesALongerOneSplitsThem) {
    Requests();
    struct Case {
        int gapMs;
        double atMostMs;
        bool joined;
    } cases[] = {{15, 19.0, true}, {30, 1000.0, false}};
    for (const Case& c : cases) {
        int matching = 0;
        for (int attempt = 0; attempt < 5 && matching == 0; ++attempt) {
            NewPair();
            Connect(CONNECTION_STATE_READY);
            FillKeys();
            // The layer is 10 bytes long and encrypts to 16, which are sent as 8 and 8. If the
            // pieces are not joined, the first 8 are no full block and cannot decrypt, so an empty
            // g_lines means a split.
            std::vector<unsigned char> layer = Bytes("1 42 0 1\n");
            layer.insert(layer.begin(), 0x01);
            const std::vector<unsigned char> message =
                Shift(Aes(true, peer().Key(), peer().IV(), layer), -0x37);
            {
                std::lock_guard<std::mutex> lock(g_linesMutex);
                g_lines.clear();
            }
            send(sockets[1], message.data(), 8, MSG_NOSIGNAL);
            const auto start = std::chrono::steady_clock::now();
            double gapMs = 0;
            std::thread server([&] {
                // Sleeps until a fixed point counted from the first send, so the time spent
                // starting the thread does not lengthen the gap. The gap is then measured just
                // before the second send, because the sleep may overshoot.
                std::this_thread::sleep_until(start + std::chrono::milliseconds(c.gapMs));
                gapMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                  start)
                            .count();
                send(sockets[1], message.data() + 8, message.size() - 8, MSG_NOSIGNAL);
            });
            ::testing::internal::CaptureStdout();
            peer().ReceiveMessage();
            server.join();
            ::testing::internal::GetCapturedStdout();
            std::lock_guard<std::mutex> lock(g_linesMutex);
            // An attempt counts only when the measured gap was inside its band and the outcome
            // fits. A planned 15 ms that became 21 ms proves nothing and is repeated, while the 30
            // ms case may overshoot freely up to a second.
            if (gapMs <= c.atMostMs && !g_lines.empty() == c.joined) {
                ++matching;
            }
        }
        EXPECT_EQ(1, matching) << c.gapMs << " ms";
    }
}

// ---- transmitting ------------------------------------------------------------------------------

TEST_F(QuietManager, TransmitRefusesWithoutAnAcceptedConnectionAndLeavesThePacket) {
    struct Case {
        const char* name;
        bool init;
        int state;
        bool socket;
    };
    // The case without Init() has to stay first: once a later one has called it, the same manager
    // cannot go back to the uninitialised condition.
    const std::vector<Case> cases = {
        {"before Init", false, CONNECTION_STATE_READY, true},
        {"disconnected", true, CONNECTION_STATE_DISCONNECTED, false},
        {"connecting", true, CONNECTION_STATE_CONNECTING, true},
        {"handshake sent", true, CONNECTION_STATE_CONNECTED, true},
        {"ready without socket", true, CONNECTION_STATE_READY, false},
    };
    for (const Case& c : cases) {
        if (c.init) {
            manager->Init();
        }
        peer().SetSocket(c.socket ? sockets[0] : INVALID_SOCKET);
        peer().SetState(c.state);
        CPacket packet(false);
        packet.WriteString("0 1 2");
        EXPECT_FALSE(manager->TransmitPacket(&packet)) << c.name;
        // WriteString() adds a line end, so five characters make six bytes. Size, flag and content
        // must be unchanged, so that the caller can offer the same packet again later.
        EXPECT_EQ(6, packet.m_nSize) << c.name;
        EXPECT_FALSE(packet.m_bEncrypted) << c.name;
        EXPECT_EQ(0, std::memcmp(packet.m_pData, "0 1 2\n", 6)) << c.name;
        EXPECT_FALSE(manager->TransmitPacket(nullptr));
    }
    EXPECT_TRUE(ReadPeer().empty());
    // Gives the manager its end back after the last case took it away, so that TearDown() finds it
    // there and closes it.
    peer().SetSocket(sockets[0]);
}

TEST_F(QuietManager, TransmitSendsOneShiftedAesMessageOfTheExpectedSize) {
    Connect(CONNECTION_STATE_READY);
    FillKeys();
    // The header byte counts towards the encrypted length. 10 bytes become 11 and pad to 16, and
    // 14 become 15 and also pad to 16. 15 become exactly 16, and PKCS #7 then adds a whole further
    // block, which gives 32.
    const std::vector<std::pair<int, size_t>> cases = {{10, 16}, {14, 16}, {15, 32}};
    for (const auto& c : cases) {
        std::string body(c.first, 'b');
        CPacket packet(false);
        packet.WriteData(reinterpret_cast<const unsigned char*>(body.data()), c.first);
        ASSERT_TRUE(manager->TransmitPacket(&packet)) << c.first;
        std::vector<unsigned char> wire = ReadPeer();
        ASSERT_EQ(c.second, wire.size()) << c.first;
        std::vector<unsigned char> layer = Aes(false, peer().Key(), peer().IV(), Shift(wire, 0x37));
        std::vector<unsigned char> expected = Bytes(body);
        expected.insert(expected.begin(), 0x01);
        EXPECT_EQ(expected, layer) << c.first;
    }
}

TEST_F(QuietManager, TransmitReportsAFailedSend) {
    Connect(CONNECTION_STATE_READY);
    FillKeys();
    // With the other end gone, the send fails inside the manager although its own state still says
    // READY.
    close(sockets[1]);
    sockets[1] = -1;
    CPacket packet(false);
    packet.WriteString("0 1 2");
    EXPECT_FALSE(manager->TransmitPacket(&packet));
}

namespace {

// An incompressible body of `size` bytes.
std::vector<unsigned char> Noise(size_t size) {
    std::vector<unsigned char> body(size);
    // A fixed starting value gives the same bytes in every run. As the body cannot be packed
    // smaller, the message on the wire stays about as long as the body, which the tests with slow
    // readers count on.
    uint32_t state = 12345;
    for (unsigned char& byte : body) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return body;
}

// The body of one data message as the service reads it: shift, AES, then the compression layer.
std::vector<unsigned char> Open(const unsigned char* key, const unsigned char* iv,
                                const std::vector<unsigned char>& wire, size_t bodySize) {
    std::vector<unsigned char> layer = Aes(false, key, iv, Shift(wire, 0x37));
    // A stored body just loses its header byte. Anything else is taken as a zlib stream and may
    // not unpack to more than `bodySize`; a longer or broken one gives an empty result, like a
    // failed decryption.
    if (layer.empty() || layer[0] == 0x01) {
        return layer.empty() ? layer : std::vector<unsigned char>(layer.begin() + 1, layer.end());
    }
    std::vector<unsigned char> body(bodySize);
    uLongf length = body.size();
    if (uncompress(body.data(), &length, layer.data() + 1, layer.size() - 1) != Z_OK) {
        return {};
    }
    body.resize(length);
    return body;
}

// Polls `done` every millisecond for at most `timeoutMs`.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            // Asks once more at the limit, so that a condition that came true during the last
            // sleep still counts.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Measures real time on the steady clock, so the result does not depend on whether the test clock
// is frozen.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A reader that takes 256 KiB/s, or 4 KiB every 64 ms (a little under the 64 KiB/s floor),
// gets a message many times the socket buffers whole: the game's thread sends what the socket
// takes within its bound, the connection thread the rest. The next message waits for it, and for
// the 20 ms gap that ends it.
TEST_F(QuietManager, ASlowSteadyReaderGetsALargeMessageWholeAndTheNextAfterIt) {
    struct SlowReader {
        const char* name;
        int pauseMs;   // before each read
        size_t piece;  // bytes read at most each time
        int sendBuffer;
        size_t size;
    };
    // A Unix socket frees room a whole piece of the sender's at a time, up to half its buffer:
    // at the floor rate a small buffer keeps those steps below the 200 ms send bound.
    for (const SlowReader& c : {SlowReader{"256 KiB/s", 32, 8192, 16 << 10, 640 << 10},
                                SlowReader{"62.5 KiB/s", 64, 4096, 4 << 10, 192 << 10}}) {
        SCOPED_TRACE(c.name);
        NewPair();
        Connect(CONNECTION_STATE_READY);
        FillKeys();
        // The buffers are made small so that the kernel cannot swallow the message. Most of it
        // must still be waiting in the manager when TransmitPacket() returns, or the hand-over to
        // the connection thread would not be tested.
        setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof(c.sendBuffer));
        setsockopt(sockets[1], SOL_SOCKET, SO_RCVBUF, &c.sendBuffer, sizeof(c.sendBuffer));

        std::atomic<bool> stop(false);
        std::mutex readMutex;
        std::vector<unsigned char> read;
        // The end of the large message, once known. The reader takes its last 16 KiB as they come,
        // and no read runs across it, so that it sees when the next message begins.
        std::atomic<size_t> boundary(SIZE_MAX);
        std::chrono::steady_clock::time_point firstOfNext{};
        std::thread reader([&] {
            unsigned char chunk[8192];
            while (!stop) {
                size_t count;
                {
                    std::lock_guard<std::mutex> lock(readMutex);
                    count = read.size();
                }
                // The boundary is SIZE_MAX until the size is known, so the reader stays slow until
                // then. Within the last 16 KiB it no longer sleeps, since a sleep of 32 or 64 ms
                // would hide the 20 ms gap it has to measure.
                const bool fast = count + (16 << 10) >= boundary;
                if (!fast) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
                }
                size_t want = c.piece;
                if (count < boundary) {
                    // Cuts the read off at the end of the large message. A read across it would
                    // merge both messages, and the start of the second could not be timed.
                    want = std::min(want, boundary - count);
                }
                pollfd readable = {sockets[1], POLLIN, 0};
                if (poll(&readable, 1, fast ? 5 : 0) <= 0) {
                    continue;
                }
                ssize_t n = recv(sockets[1], chunk, want, MSG_DONTWAIT);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(readMutex);
                    // The size is checked before the new bytes are added: when it equals the
                    // boundary, this piece is the first of the next message.
                    if (read.size() == boundary) {
                        firstOfNext = std::chrono::steady_clock::now();
                    }
                    read.insert(read.end(), chunk, chunk + n);
                }
            }
        });
        // Plays the part of the manager's stopped thread. Besides receiving, ReceiveMessage()
        // sends what is left of a message, and without these turns nothing would send the rest
        // while the test waits.
        std::thread connection([&] {
            while (!stop && peer().Socket() != INVALID_SOCKET) {
                peer().ReceiveMessage();
            }
        });
        auto readCount = [&] {
            std::lock_guard<std::mutex> lock(readMutex);
            return read.size();
        };

        const std::vector<unsigned char> body = Noise(c.size);
        CPacket large(false);
        large.WriteData(body.data(), static_cast<int>(body.size()));
        auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(manager->TransmitPacket(&large));
        // The limit is the 200 ms send bound with some room for a busy machine. The whole message
        // needs seconds at these rates, so a call this short cannot have waited for it.
        EXPECT_LT(SecondsSince(start), 0.3);
        // The packet is encrypted in place, so after the call its size is the size on the wire and
        // no longer that of the body.
        const size_t largeSize = static_cast<size_t>(large.m_nSize);
        boundary = largeSize;
        EXPECT_GT(peer().RestLeft(), largeSize / 2);

        // While the rest goes out, the next message counts as not sent, as a refused one does.
        CPacket early(false);
        early.WriteString("0 1 2");
        start = std::chrono::steady_clock::now();
        // Returns false without ending the connection. The bytes must not be put into the stream
        // here, since they would land in the middle of the large message and spoil it.
        EXPECT_FALSE(manager->TransmitPacket(&early));
        EXPECT_LT(SecondsSince(start), 0.3);
        EXPECT_EQ(CONNECTION_STATE_READY, peer().State());

        ASSERT_TRUE(WaitUntil([&] { return peer().RestLeft() == 0; }, 30000));
        const SocketClock::time_point restEnd = peer().RestEnd();
        const std::string next(10, 'n');
        CPacket after(false);
        after.WriteData(reinterpret_cast<const unsigned char*>(next.data()), 10);
        EXPECT_TRUE(manager->TransmitPacket(&after));
        EXPECT_TRUE(WaitUntil([&] { return readCount() == largeSize + 16; }, 30000));
        ::testing::internal::GetCapturedStdout();
        // Both threads are joined before `read` and `firstOfNext` are used below, which is why
        // those lines need no lock.
        stop = true;
        reader.join();
        connection.join();

        ASSERT_EQ(largeSize + 16, read.size());
        const std::vector<unsigned char> first(read.begin(), read.begin() + largeSize);
        EXPECT_EQ(body, Open(peer().Key(), peer().IV(), first, body.size()));
        const std::vector<unsigned char> second(read.begin() + largeSize, read.end());
        EXPECT_EQ(Bytes(next), Open(peer().Key(), peer().IV(), second, 10));
        // `restEnd` is when the manager finished the large message, and the reader notes the next
        // one on arrival. The difference must reach the 20 ms that separate messages, or the
        // receiver would take both for one.
        EXPECT_GE(firstOfNext - restEnd, std::chrono::milliseconds(20));
    }
}

// A reader that stops ends the connection within the 200 ms send bound of its last take,
// whether the connection thread sends the rest or the next transmission on the game's thread.
TEST_F(QuietManager, AReaderThatStopsEndsTheConnectionWhoeverSendsTheRest) {
    const std::vector<unsigned char> body = Noise(640 << 10);
    // Both runs leave an unsent rest behind and differ only in who goes on with it, so that the
    // time bound is checked on both paths.
    for (bool connectionThread : {true, false}) {
        SCOPED_TRACE(connectionThread ? "connection thread" : "game's thread");
        NewPair();
        Connect(CONNECTION_STATE_READY);
        FillKeys();
        RecordingListener listener;
        Listen(listener);
        const int buffer = 16 << 10;
        setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));

        // 256 KiB/s for 300 ms, then nothing.
        std::atomic<bool> stopped(false);
        std::chrono::steady_clock::time_point stoppedAt{};
        std::thread reader([&] {
            unsigned char chunk[8192];
            // Ten reads of at most 8 KiB take up to 80 KiB of the 640 KiB. The reader's end stays
            // open afterwards, so the connection has to end by the time bound and not because the
            // other side closed.
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(32));
                recv(sockets[1], chunk, sizeof(chunk), MSG_DONTWAIT);
            }
            // The time is stored before the atomic flag, so whoever sees the flag set can read it
            // without a lock.
            stoppedAt = std::chrono::steady_clock::now();
            stopped = true;
        });
        CPacket large(false);
        large.WriteData(body.data(), static_cast<int>(body.size()));
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(manager->TransmitPacket(&large));
        EXPECT_GT(peer().RestLeft(), 0u);
        while (!stopped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reader.join();
        if (connectionThread) {
            // The 5 s limit keeps a manager that never gives up from hanging the test; the check
            // below then fails on the 0.5 s.
            while (peer().Socket() != INVALID_SOCKET && SecondsSince(stoppedAt) < 5.0) {
                peer().ReceiveMessage();
            }
        } else {
            CPacket next(false);
            next.WriteString("0 1 2");
            const auto start = std::chrono::steady_clock::now();
            while (peer().Socket() != INVALID_SOCKET && SecondsSince(stoppedAt) < 5.0) {
                // The next packet is refused on every pass: first because the rest is still in the
                // way, and at the end because the connection is gone.
                EXPECT_FALSE(manager->TransmitPacket(&next));
            }
            EXPECT_LT(SecondsSince(start), 0.3);
        }
        ::testing::internal::GetCapturedStdout();
        EXPECT_LT(SecondsSince(stoppedAt), 0.5);
        EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
        // The unsent rest is discarded with the connection. Kept, it would reach a later
        // connection as the tail of a message whose beginning that one never saw.
        EXPECT_EQ(0u, peer().RestLeft());
        Events()->DispatchEvents();
        ASSERT_EQ(1u, listener.seen.size());
        EXPECT_EQ("disconnect", listener.seen[0].name);
        EXPECT_FALSE(listener.seen[0].full);
        Events()->RemoveListener(&listener);
    }
}

// The connection thread holds the lock for a long message; the game's calls wait for it no longer
// than their bound. A transmission that does not get it counts as not sent; the idle disconnect
// is left to the connection thread; asking for a connection takes no lock.
TEST_F(QuietManager, CallsOfTheGameWaitForTheLockNoLongerThanTheirBound) {
    Connect(CONNECTION_STATE_READY);
    FillKeys();
    // 1.5 s is far more than the 0.3 s allowed below, so a call that returns in time has given up
    // waiting and did not simply get the lock.
    std::thread holder = peer().HoldMutex(1500);
    CPacket packet(false);
    packet.WriteString("0 1 2");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->TransmitPacket(&packet));
    EXPECT_LT(SecondsSince(start), 0.3);
    // The packet is not yet encrypted when the lock is refused, so the caller can send it again
    // later without encrypting it twice.
    EXPECT_FALSE(packet.m_bEncrypted);

    ::testing::internal::CaptureStdout();
    start = std::chrono::steady_clock::now();
    manager->Disconnect(false);
    EXPECT_LT(SecondsSince(start), 0.3);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("Leaving the disconnect to the connection thread\n"));
    EXPECT_EQ(CONNECTION_STATE_READY, peer().State());

    // Set without the lock while another thread holds it, which is fine here because the holder
    // merely sleeps and never looks at the state.
    peer().SetState(CONNECTION_STATE_DISCONNECTED);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->RequestConnection());
    EXPECT_LT(SecondsSince(start), 0.1);
    EXPECT_EQ(CONNECTION_STATE_CONNECTING, peer().State());
    holder.join();
    EXPECT_TRUE(ReadPeer().empty());
}

// ---- requests, disconnects ---------------------------------------------------------------------

TEST_F(QuietManager, RequestConnectionActsOnlyWhenNothingIsUnderWay) {
    manager->Init();
    EXPECT_TRUE(manager->RequestConnection());
    EXPECT_EQ(CONNECTION_STATE_CONNECTING, peer().State());
    // True means that a connection exists or is on its way. For a connection already made the call
    // changes nothing, so callers may ask as often as they like.
    for (int state : {CONNECTION_STATE_CONNECTED, CONNECTION_STATE_READY}) {
        Connect(state);
        EXPECT_TRUE(manager->RequestConnection());
        EXPECT_EQ(state, peer().State());
    }
}

TEST_F(QuietManager, DisconnectEndsOnlyAConnectionAndKeepsKeysUnlessFull) {
    RecordingListener listener;
    Events()->AddListener(&listener);
    listener.StartListening();
    Events()->DispatchEvents();
    listener.seen.clear();

    manager->Init();
    // There is no established connection to end in these two states. The state must stay, so that
    // a pending attempt is not cancelled, and no event may be posted.
    for (int state : {CONNECTION_STATE_DISCONNECTED, CONNECTION_STATE_CONNECTING}) {
        peer().SetState(state);
        manager->Disconnect(false);
        EXPECT_EQ(state, peer().State());
    }
    Events()->DispatchEvents();
    EXPECT_TRUE(listener.seen.empty());

    for (bool full : {false, true}) {
        int pair[2];
        // Each round needs a pair of its own, because Disconnect() closes the manager's end.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        peer().SetSocket(pair[0]);
        peer().SetState(CONNECTION_STATE_READY);
        FillKeys();
        manager->Disconnect(full);
        EXPECT_EQ(INVALID_SOCKET, peer().Socket());
        EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
        // An ordinary disconnect keeps the keys and allows a repair; a full one wipes them and
        // forbids it. Looking at the first key byte and the last IV byte covers both ends of the
        // two blocks.
        EXPECT_EQ(!full, peer().CanRepair());
        EXPECT_EQ(full ? 0 : 0x41, peer().Key()[0]);
        EXPECT_EQ(full ? 0 : 0x81 + 31, peer().IV()[31]);
        char byte;
        // A return value of 0 is the end of the stream, which shows that the descriptor was really
        // closed and not just forgotten by the manager.
        EXPECT_EQ(0, recv(pair[1], &byte, 1, 0)) << "closed";
        close(pair[1]);
        Events()->DispatchEvents();
        ASSERT_EQ(1u, listener.seen.size());
        EXPECT_EQ("disconnect", listener.seen[0].name);
        EXPECT_EQ(2, listener.seen[0].priority);
        EXPECT_EQ(full, listener.seen[0].full);
        listener.seen.clear();
    }
    Events()->RemoveListener(&listener);
}

// ---- configuration -----------------------------------------------------------------------------

// The server text is the configuration file's whole text, less a leading byte-order mark and the
// blanks around it, or the default without the file. A text that still names no server writes
// one line to the error log, quoting it, and shows no box.
TEST_F(QuietManager, ServerTextIsTheConfigurationFileOrTheDefault) {
    // `expected` is the text the manager keeps, even when it names no usable server. `logged` is
    // the whole error log, where the file's original text is quoted with the mark and line ends
    // written as \x codes and a quote escaped. Text inside the trimmed ends stays, as "two lines"
    // shows, and a quote is cut after 127 characters and followed by dots.
    struct Case {
        const char* name;
        bool file;
        std::string content;
        std::string expected;
        std::string logged;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::string line = "\"Halvaron.conf\" holds no server address (host:port): ";
    const std::vector<Case> cases = {
        {"no file", false, "", HALVARON_DEFAULT_SERVER, ""},
        {"address alone", true, "10.1.2.3:4567", "10.1.2.3:4567", ""},
        {"line with its end", true, "10.1.2.3:4567\n", "10.1.2.3:4567", ""},
        {"CR LF", true, "10.1.2.3:4567\r\n", "10.1.2.3:4567", ""},
        {"two lines", true, "host:1\r\nmore\n", "host:1\r\nmore", ""},
        {"blanks before", true, " \thost:1\r\nmore\n", "host:1\r\nmore", ""},
        {"byte-order mark", true, bom + "10.1.2.3:4567\r\n", "10.1.2.3:4567", ""},
        {"empty file", true, "", "", line + "\"\"\r\n"},
        {"mark and blanks only", true, bom + " \r\n", "",
         line + "\"\\xEF\\xBB\\xBF \\x0D\\x0A\"\r\n"},
        {"no port", true, "10.1.2.3\r\n", "10.1.2.3", line + "\"10.1.2.3\\x0D\\x0A\"\r\n"},
        {"quote inside", true, "a\"b:1", "a\"b:1", line + "\"a\\\"b:1\"\r\n"},
        {"long text", true, std::string(200, 'x'), std::string(200, 'x'),
         line + "\"" + std::string(127, 'x') + "\"...\r\n"},
    };
    testsupport::ScopedWorkingDirectory directory;
    PlatformTesting::SetMessageBoxAnswer(IDOK);
    const int shown = PlatformTesting::MessageBoxCount();
    ::testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        if (c.file) {
            // The temporary stream is destroyed at the end of the statement, so the content is
            // flushed and the file closed before Init() reads it.
            std::ofstream("Halvaron.conf", std::ios::binary) << c.content;
        } else {
            std::remove("Halvaron.conf");
        }
        // The log is opened anew for each case and closed before it is read. Each expectation is
        // the complete file, so a line left over from the case before would make it fail.
        InitLogFiles("halvaronClient");
        CHalvaronConnectionManager fresh;
        fresh.Init();
        CloseLogFiles();
        EXPECT_EQ(c.expected, ConnectionManagerTestPeer(fresh).Server()) << c.name;
        EXPECT_EQ(c.logged, testsupport::ReadFile("halvaronClientErrorlog.txt")) << c.name;
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), shown);
    PlatformTesting::SetMessageBoxAnswer(-1);
    EXPECT_EQ(std::string("127.0.0.1:22052"), HALVARON_DEFAULT_SERVER);
}

TEST_F(QuietManager, SecondInitKeepsTheFirstServerAndSessionNumber) {
    std::ofstream("Halvaron.conf") << "127.0.0.1:1111";
    EXPECT_TRUE(manager->Init());
    std::string number = peer().SessionNumber();
    // The changed file shows whether the second Init() reads it again. It must not, nor may it
    // print its line a second time or draw a new number.
    std::ofstream("Halvaron.conf") << "127.0.0.1:2222";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(manager->Init());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("127.0.0.1:1111", peer().Server());
    EXPECT_EQ(number, peer().SessionNumber());
}

TEST_F(QuietManager, SessionNumbersAreFiveDigitsUpTo10000) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 40; ++i) {
        // A new manager each time, because a number once drawn is kept. Forty draws are a sample
        // of the range; the exact padding is checked by the next test.
        CHalvaronConnectionManager fresh;
        fresh.Init();
        const std::string number = ConnectionManagerTestPeer(fresh).SessionNumber();
        ASSERT_EQ(5u, number.size()) << number;
        EXPECT_EQ(std::string::npos, number.find_first_not_of("0123456789")) << number;
        EXPECT_LE(std::atoi(number.c_str()), 10000) << number;
    }
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("- Connection manager initialized.\n"));
}

// Without the system's random source the tick count draws the number, which the test clock
// sets; every number is padded with zeros to five digits.
TEST_F(QuietManager, SessionNumbersArePaddedToFiveDigits) {
    PlatformTesting::FreezeClock(true);
    struct Case {
        DWORD drawn;
        const char* text;
    } cases[] = {{0, "00000"}, {7, "00007"}, {42, "00042"}, {10000, "10000"}};
    for (const Case& c : cases) {
        // The remainder runs from 0 to 10000, so moving on by a millisecond at a time meets each
        // wanted value within one round. The clock is frozen, so the tick count is still the same
        // when Init() uses it.
        while (GetTickCount() % 10001 != c.drawn) {
            PlatformTesting::AdvanceClock(0.001);
        }
        CHalvaronConnectionManager fresh;
        ::testing::internal::CaptureStdout();
        {
            // The guard covers just Init(), where the number is drawn, and makes the manager fall
            // back on the tick count.
            RandomSourceFails failing;
            fresh.Init();
        }
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.text, ConnectionManagerTestPeer(fresh).SessionNumber());
    }
    PlatformTesting::FreezeClock(false);
}

TEST_F(QuietManager, ServerKeyComesFromTheEnvironmentWhenSetAndNotEmpty) {
    struct Case {
        const char* value;  // null: unset
        std::string expected;
    };
    const std::vector<Case> cases = {
        {nullptr, HALVARON_SERVER_PUBLIC_KEY},
        {"", HALVARON_SERVER_PUBLIC_KEY},
        {"30820122ABCDEF", "30820122ABCDEF"},
    };
    for (const Case& c : cases) {
        // An empty variable has to act like one that is not set, so both cases expect the built-in
        // key.
        if (c.value) {
            setenv("HALVARON_SERVER_PUBLIC_KEY", c.value, 1);
        } else {
            unsetenv("HALVARON_SERVER_PUBLIC_KEY");
        }
        CHalvaronConnectionManager fresh;
        fresh.Init();
        EXPECT_EQ(c.expected, ConnectionManagerTestPeer(fresh).PublicKey());
    }
    // The environment belongs to the whole process, so the variable is removed again and later
    // tests get the built-in key.
    unsetenv("HALVARON_SERVER_PUBLIC_KEY");
}

// ---- session keys and the handshake ------------------------------------------------------------

TEST_F(QuietManager, SessionKeysNeverHoldZeroOrTheShiftOffset) {
    std::vector<unsigned char> previous;
    // 300 rounds check 19200 bytes. Without the exclusion each forbidden value would be expected
    // about 75 times, so the test would hardly ever miss it.
    for (int round = 0; round < 300; ++round) {
        manager->GenerateSessionKeys();
        std::vector<unsigned char> blocks(peer().Key(), peer().Key() + 32);
        blocks.insert(blocks.end(), peer().IV(), peer().IV() + 32);
        for (unsigned char byte : blocks) {
            ASSERT_NE(0, byte);
            // The shift offset is the one value that shifting down turns into zero. Leaving it out
            // as well keeps the blocks free of zero bytes both as they are and in their shifted
            // form in the handshake.
            ASSERT_NE(CONNECTION_SHIFT_OFFSET, byte);
        }
        EXPECT_NE(previous, blocks);
        previous = blocks;
    }
}

namespace {

// A fresh RSA key pair made with OpenSSL; the public half as upper-case hex of its DER X.509 form.
struct TestKey {
    EVP_PKEY* key = nullptr;
    std::string publicHex;
    TestKey() {
        // The size shows up again in the tests: RSA with 2048 bits gives 256 bytes of ciphertext,
        // which are 512 characters as hex and thus the length of each handshake.
        key = EVP_RSA_gen(2048);
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_PUBKEY() allocates the buffer itself and points `der` at it,
        // so it has to be released with OPENSSL_free().
        int length = i2d_PUBKEY(key, &der);
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < length; ++i) {
            publicHex.push_back(digits[der[i] >> 4]);
            publicHex.push_back(digits[der[i] & 15]);
        }
        OPENSSL_free(der);
    }
    ~TestKey() { EVP_PKEY_free(key); }

    // RSAES-OAEP with SHA-1 and MGF1-SHA-1 of the hex text; "<failed>" when it does not decrypt.
    std::string Decrypt(const std::string& hex) const {
        std::vector<unsigned char> cipher;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            cipher.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        // The decrypted text is always shorter than the 256-byte key size, so 512 bytes are ample.
        // `length` goes in as the room available and comes back as the real size.
        std::string plain(512, '\0');
        size_t length = plain.size();
        // Padding and both hashes have to match the sender's exactly. A mismatch, a wrong key or a
        // broken ciphertext all end in "<failed>", which no handshake text can equal.
        bool ok = EVP_PKEY_decrypt_init(context) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) > 0 &&
                  EVP_PKEY_decrypt(context, reinterpret_cast<unsigned char*>(&plain[0]), &length,
                                   cipher.data(), cipher.size()) > 0;
        EVP_PKEY_CTX_free(context);
        return ok ? plain.substr(0, length) : "<failed>";
    }
};

}  // namespace

TEST_F(QuietManager, HandshakeIsTheFullFormUnlessARepairIsAllowedAndInTime) {
    static TestKey key;
    RecordingListener listener;
    Events()->AddListener(&listener);
    listener.StartListening();
    Events()->DispatchEvents();
    listener.seen.clear();

    Connect(CONNECTION_STATE_CONNECTING);
    peer().SetPublicKey(key.publicHex);
    const std::string number = peer().SessionNumber();

    // A first connection: full form, new keys, "connected".
    peer().SetRepaired(true);
    // The clock is held so that the deadline can be compared exactly with the current time plus 20
    // s.
    PlatformTesting::FreezeClock(true);
    ::testing::internal::CaptureStdout();
    manager->SendConnectionPacket();
    EXPECT_EQ("Sending full connection packet512\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(CONNECTION_STATE_CONNECTED, peer().State());
    EXPECT_FALSE(peer().Repaired());
    std::vector<unsigned char> wire = ReadPeer();
    ASSERT_EQ(512u, wire.size());
    std::string hex(wire.begin(), wire.end());
    EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
    std::string text = key.Decrypt(hex);
    // The full form is '0', 64 bytes of shifted key and IV, and the five-digit session number: 1 +
    // 64 + 5 = 70. The repair form is just '1' and the number, since the server is expected to
    // know the keys still.
    ASSERT_EQ(70u, text.size());
    EXPECT_EQ('0', text[0]);
    EXPECT_EQ(number, text.substr(65));
    std::string blocks(64, '\0');
    // The blocks travel shifted down by 0x37, so they are shifted back before being compared with
    // the manager's own keys.
    ConvertChar(text.data() + 1, &blocks[0], 64);
    EXPECT_EQ(0, std::memcmp(blocks.data(), peer().Key(), 32));
    EXPECT_EQ(0, std::memcmp(blocks.data() + 32, peer().IV(), 32));
    EXPECT_EQ(static_cast<float>(GetTime()) + 20.0f, peer().Deadline());
    PlatformTesting::FreezeClock(false);
    Events()->DispatchEvents();
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("connected", listener.seen[0].name);
    EXPECT_EQ(4, listener.seen[0].priority);
    EXPECT_TRUE(listener.seen[0].connected);
    // True because the flag was set before the handshake. The handshake has used it up, so the
    // later full one in this test reports false.
    EXPECT_TRUE(listener.seen[0].repaired);
    listener.seen.clear();

    // An idle disconnect within the window: the repair form, same keys, no event.
    std::vector<unsigned char> keysBefore(peer().Key(), peer().Key() + 32);
    // The deadline set by the first handshake, 20 s after it, is still ahead, so allowing the
    // repair is all that is needed here.
    peer().SetCanRepair(true);
    peer().SetState(CONNECTION_STATE_CONNECTING);
    ::testing::internal::CaptureStdout();
    manager->SendConnectionPacket();
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    wire = ReadPeer();
    EXPECT_EQ("1" + number, key.Decrypt(std::string(wire.begin(), wire.end())));
    EXPECT_EQ(keysBefore, std::vector<unsigned char>(peer().Key(), peer().Key() + 32));
    Events()->DispatchEvents();
    EXPECT_TRUE(listener.seen.empty());

    // The window passed: full form with new keys, "connection_repaired" false.
    peer().SetCanRepair(true);
    // Puts the deadline half a second into the past. The repair is still allowed, so it is the
    // time alone that turns this handshake into a full one.
    peer().SetDeadline(static_cast<float>(GetTime()) - 0.5f);
    peer().SetState(CONNECTION_STATE_CONNECTING);
    ::testing::internal::CaptureStdout();
    manager->SendConnectionPacket();
    ::testing::internal::GetCapturedStdout();
    wire = ReadPeer();
    EXPECT_EQ(70u, key.Decrypt(std::string(wire.begin(), wire.end())).size());
    EXPECT_FALSE(peer().CanRepair());
    EXPECT_NE(keysBefore, std::vector<unsigned char>(peer().Key(), peer().Key() + 32));
    Events()->DispatchEvents();
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_FALSE(listener.seen[0].repaired);
    Events()->RemoveListener(&listener);
}

// A handshake at the repair deadline itself still repairs: only a later one is full.
TEST_F(QuietManager, HandshakeAtTheRepairDeadlineRepairsOneAfterItIsFull) {
    PlatformTesting::FreezeClock(true);
    // A whole second, which the float deadline holds exactly.
    const double deadline = std::ceil(GetTime()) + 1.0;
    // Approaches the deadline from below, first to within a microsecond and then by nanoseconds,
    // because a single step could miss the exact value through rounding. The check that follows
    // makes sure that it was hit.
    PlatformTesting::AdvanceClock(deadline - GetTime() - 1e-6);
    while (GetTime() < deadline) {
        PlatformTesting::AdvanceClock(1e-9);
    }
    ASSERT_EQ(deadline, GetTime());
    struct Case {
        double after;  // seconds after the deadline
        const char* printed;
    } cases[] = {{0.0, ""}, {1e-6, "Sending full connection packet512\n"}};
    for (const Case& c : cases) {
        PlatformTesting::AdvanceClock(c.after);
        Connect(CONNECTION_STATE_CONNECTING);
        FillKeys();
        peer().SetCanRepair(true);
        peer().SetDeadline(static_cast<float>(deadline));
        ::testing::internal::CaptureStdout();
        manager->SendConnectionPacket();
        EXPECT_EQ(c.printed, ::testing::internal::GetCapturedStdout()) << c.after;
        // A repair leaves the permission in place, while a handshake that came too late withdraws
        // it.
        EXPECT_EQ(c.after == 0.0, peer().CanRepair()) << c.after;
        // Empties the socket, so that the next case starts without the bytes of this one.
        ReadPeer();
    }
    PlatformTesting::FreezeClock(false);
}

TEST_F(QuietManager, HandshakeWithAnInvalidKeyPrintsTheErrorAndSendsNothing) {
    Connect(CONNECTION_STATE_CONNECTING);
    peer().SetPublicKey("00FF00FF");
    ::testing::internal::CaptureStdout();
    manager->SendConnectionPacket();
    std::string out = ::testing::internal::GetCapturedStdout();
    // The number behind the text is the count of bytes sent. An unusable key gives an empty
    // message, so 0 is printed after the error text, whose presence is checked by the length
    // below.
    EXPECT_THAT(out, ::testing::EndsWith("\nSending full connection packet0\n"));
    EXPECT_GT(out.size(), std::string("\nSending full connection packet0\n").size());
    // The error output must not repeat the configured key text.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("00FF00FF")));
    EXPECT_EQ(CONNECTION_STATE_CONNECTED, peer().State());
    EXPECT_TRUE(ReadPeer().empty());
}

TEST_F(QuietManager, KeysThatCannotBeDrawnEndTheConnectionAndTheNextHandshakeLogsOnAgain) {
    static TestKey key;
    RecordingListener listener;
    Listen(listener);

    // A refusal was followed by a full handshake whose keys cannot be drawn.
    Connect(CONNECTION_STATE_CONNECTING);
    peer().SetPublicKey(key.publicHex);
    peer().SetRepaired(true);
    ::testing::internal::CaptureStdout();
    {
        RandomSourceFails failing;
        manager->SendConnectionPacket();
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // The failure comes before the step that reports sending, so not even a count of 0 is printed,
    // unlike with an invalid public key.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Sending full connection packet")));
    EXPECT_TRUE(ReadPeer().empty());
    EXPECT_EQ(INVALID_SOCKET, peer().Socket());
    EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
    // The flag must survive the failed attempt. No server has seen new keys yet, so the next full
    // handshake still has to report the change.
    EXPECT_TRUE(peer().Repaired());
    Events()->DispatchEvents();
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_TRUE(listener.seen[0].full);
    listener.seen.clear();

    // The next connection's full handshake tells the user object to log the player on again.
    close(sockets[1]);
    // The manager has already closed its own end, so only the server's end was closed by hand
    // before a new pair is made.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    Connect(CONNECTION_STATE_CONNECTING);
    ::testing::internal::CaptureStdout();
    manager->SendConnectionPacket();
    EXPECT_EQ("Sending full connection packet512\n", ::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(peer().Repaired());
    Events()->DispatchEvents();
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("connected", listener.seen[0].name);
    // The kept flag arrives with the first handshake that succeeds and is cleared there, so the
    // player is logged on again once and not at each later connection.
    EXPECT_TRUE(listener.seen[0].repaired);
    Events()->RemoveListener(&listener);
}

// A handshake the socket does not take whole in time ends the connection: a repair is tried
// again on the next one; after a full form, whose keys never arrived, the next full handshake
// logs the player on again.
TEST_F(QuietManager, HandshakeNotTakenWholeEndsTheConnection) {
    static TestKey key;
    RecordingListener listener;
    Listen(listener);
    for (bool repair : {true, false}) {
        SCOPED_TRACE(repair ? "repair" : "full");
        Connect(CONNECTION_STATE_CONNECTING);
        peer().SetPublicKey(key.publicHex);
        FillKeys();
        peer().SetCanRepair(repair);
        peer().SetDeadline(static_cast<float>(GetTime()) + 10.0f);
        peer().SetRepaired(false);
        const char byte = 'x';
        // Fills the socket a byte at a time until it refuses, so that there is not even room for
        // the start of the handshake. Nobody reads the other end, so it stays full until the send
        // bound runs out.
        while (send(sockets[0], &byte, 1, MSG_DONTWAIT) == 1) {
        }
        ::testing::internal::CaptureStdout();
        manager->SendConnectionPacket();
        std::string out = ::testing::internal::GetCapturedStdout();
        // The repair form prints nothing in any case. The full form reports 0 bytes, because the
        // message did not go out whole.
        EXPECT_EQ(repair ? "" : "Sending full connection packet0\n", out);
        EXPECT_EQ(INVALID_SOCKET, peer().Socket());
        EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
        // After a failed repair the old keys are still good and the permission stays. After a
        // failed full form the server never learned the new keys, so they are given up and the
        // flag for logging on again is set.
        EXPECT_EQ(repair, peer().CanRepair());
        EXPECT_EQ(!repair, peer().Repaired());
        Events()->DispatchEvents();
        ASSERT_EQ(1u, listener.seen.size());
        EXPECT_EQ("disconnect", listener.seen[0].name);
        EXPECT_EQ(!repair, listener.seen[0].full);
        listener.seen.clear();
        close(sockets[1]);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
    }
    Events()->RemoveListener(&listener);
}

// ---- connecting --------------------------------------------------------------------------------

namespace {

std::mutex g_debugOutputMutex;
std::string g_debugOutput;

// The lock is needed because the connection thread writes warnings while the test is running, and
// the test reads the text afterwards.
void CollectDebugOutput(const char* text) {
    std::lock_guard<std::mutex> lock(g_debugOutputMutex);
    g_debugOutput += text;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Each search starts one character after the last match and not behind it, so overlapping
    // occurrences would be counted as well.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

// Nothing listens on the server's port: the second connect follows the first failure at once,
// then the waits double from 1 s up to 30 s. The first failure of a run writes one warning;
// every try still prints its progress line. A connect that succeeds ends the run.
TEST(ConnectionThread, FailedConnectsBackOffAndOneThatSucceedsStartsAgainWithoutWaiting) {
    testsupport::ScopedWorkingDirectory directory;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is bound without listening, so connects to it are refused at once while no other
    // program can take it. Port 0 lets the system choose a free one, which getsockname() then
    // reports.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::ofstream("Halvaron.conf") << server;
    {
        std::lock_guard<std::mutex> lock(g_debugOutputMutex);
        g_debugOutput.clear();
    }
    PlatformTesting::SetDebugOutputHook(CollectDebugOutput);
    // The waits between tries run on the test clock, so half a minute passes in one call and no
    // further try can become due by itself.
    PlatformTesting::FreezeClock(true);

    ::testing::internal::CaptureStdout();
    std::unique_ptr<CHalvaronConnectionManager> manager(new CHalvaronConnectionManager());
    ConnectionManagerTestPeer peer(*manager);
    // Polls in real time, for about 5 s at most, because the manager's thread needs real time to
    // react even though its own clock stands still.
    auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    auto failures = [&](int count) {
        return waitFor([&] { return peer.ConnectFailures() == count; });
    };
    manager->Init();
    manager->RequestConnection();

    EXPECT_TRUE(failures(2));
    // The clock has not moved, so 300 ms of real time must not bring a third try. This shows that
    // the wait begins after the second failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2, peer.ConnectFailures());
    // Each wait lies between half and all of 1 s, 2 s, 4 s, ... up to 30 s.
    const std::vector<double> backOffs = {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0};
    for (size_t i = 0; i < backOffs.size(); ++i) {
        // For the first wait of 1 s the clock moves 0.49 s, which is under the shortest possible
        // wait, and the count must stay at 2. Another 0.52 s make 1.01 s, past the longest, and
        // the third failure must come. The count before step i is therefore i + 2.
        PlatformTesting::AdvanceClock(backOffs[i] * 0.5 - 0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(static_cast<int>(i) + 2, peer.ConnectFailures()) << i;
        PlatformTesting::AdvanceClock(backOffs[i] * 0.5 + 0.02);
        EXPECT_TRUE(failures(static_cast<int>(i) + 3)) << i;
    }

    // The service is back: after the last wait the connect succeeds and the handshake goes out.
    ASSERT_EQ(0, listen(listener, 4));
    PlatformTesting::AdvanceClock(30.01);
    EXPECT_TRUE(waitFor([&] { return peer.State() == CONNECTION_STATE_CONNECTED; }));
    EXPECT_EQ(0, peer.ConnectFailures());
    // Accepting and closing at once ends the connection from the server's side. Closing the
    // listener as well makes later connects be refused again.
    int accepted = accept(listener, nullptr, nullptr);
    close(accepted);
    close(listener);
    EXPECT_TRUE(waitFor([&] { return peer.State() == CONNECTION_STATE_DISCONNECTED; }));

    // Gone again: a new run, whose second try again follows at once.
    manager->RequestConnection();
    EXPECT_TRUE(failures(2));
    // The manager goes first, so that its thread can print nothing more when the captured output
    // is collected and the hook is removed.
    manager.reset();
    std::string out = ::testing::internal::GetCapturedStdout();
    PlatformTesting::FreezeClock(false);
    PlatformTesting::SetDebugOutputHook(nullptr);

    // The tries add up to 12: two at the start, one after each of the seven waits, one that
    // succeeded, and two in the second run.
    EXPECT_EQ(backOffs.size() + 2 + 1 + 2, Count(out, "Trying to connect to " + server + "\n"));
    std::lock_guard<std::mutex> lock(g_debugOutputMutex);
    // One warning for each of the two runs of failures, however many tries the run had.
    EXPECT_EQ(2u, Count(g_debugOutput, "Unable to connect to " + server + "\n")) << g_debugOutput;
}

// ---- the thread at unload ----------------------------------------------------------------------

// A loopback listener whose accept queue is full: further connects hang in their handshake.
TEST(ConnectionThread, DestructionDuringAHangingConnectWaitsForTheThreadBriefly) {
    testsupport::ScopedWorkingDirectory directory;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 0));
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    // With a backlog of 0, a few connections that nobody accepts fill the queue. They are
    // non-blocking because those that find it full would otherwise hold up the test itself.
    for (int i = 0; i < 4; ++i) {
        int filler = socket(AF_INET, SOCK_STREAM, 0);
        u_long on = 1;
        ioctlsocket(filler, FIONBIO, &on);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(filler);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream("Halvaron.conf") << "127.0.0.1:" << ntohs(address.sin_port);

    ::testing::internal::CaptureStdout();
    auto* manager = new CHalvaronConnectionManager();
    manager->Init();
    manager->RequestConnection();
    // Gives the thread time to enter the connect that cannot finish. The two checks below make
    // sure that it is still in there when the manager is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(CONNECTION_STATE_CONNECTING, ConnectionManagerTestPeer(*manager).State());
    EXPECT_TRUE(ConnectionManagerTestPeer(*manager).InRun());

    auto start = std::chrono::steady_clock::now();
    // Deleted by hand so that the destructor alone is timed. It must not wait for the hanging
    // connect to run out, which would take far longer than the half second allowed.
    delete manager;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Trying to connect to 127.0.0.1:"));
    EXPECT_LT(seconds, 0.5);

    for (int filler : fillers) {
        close(filler);
    }
    close(listener);
}

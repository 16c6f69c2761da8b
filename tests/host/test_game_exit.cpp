// A game that returns from main without unloading the library, with or without
// HalvaronAPI_Shutdown, ends at once: the library's globals are destroyed after the system has
// ended the connection thread (on Windows) or while it still runs (on Linux). So it does while
// a connection is being made, and while a message is on its way to a service that has stopped
// reading.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Portability.h"
#if HALVARON_GAME_EXIT_SERVICE
#include "HalvaronService.h"
#endif

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket socket) {
    closesocket(socket);
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void CloseSocket(Socket socket) {
    close(socket);
}
#endif

// A service on 127.0.0.1 that never accepts, so never reads. With a full backlog, a new
// connection is not even taken: the client's connect stays in progress.
class SilentService {
public:
    explicit SilentService(bool fullBacklog) {
#if defined(_WIN32)
        WSADATA data;
        m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listener == kNoSocket ||
            bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listener, fullBacklog ? 0 : 64) != 0) {
            return;
        }
        socklen_t length = sizeof(address);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (fullBacklog) {
            // One connection that is never accepted fills a backlog of 0.
            Socket filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            m_fillers.push_back(filler);
        }
    }
    ~SilentService() {
        for (Socket filler : m_fillers) {
            CloseSocket(filler);
        }
        if (m_listener != kNoSocket) {
            CloseSocket(m_listener);
        }
#if defined(_WIN32)
        if (m_started) {
            WSACleanup();
        }
#endif
    }
    int Port() const {
        return m_port;
    }

private:
    Socket m_listener = kNoSocket;
    std::vector<Socket> m_fillers;
    int m_port = 0;
#if defined(_WIN32)
    bool m_started = false;
#endif
};

// Runs the game with `server` in its "Halvaron.conf"; the seconds it took, or -1 when it did not
// end with 0.
double PlayAndExit(const std::string& server, const std::vector<std::string>& arguments) {
    const std::string directory = portable::MakeTemporaryDirectory("halvaron-exit-");
    if (directory.empty()) {
        return -1;
    }
    std::ofstream(directory + "/Halvaron.conf", std::ios::binary) << server;
    std::vector<std::string> all{directory};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto start = std::chrono::steady_clock::now();
    const int code = portable::RunProgram(HALVARON_GAME_PROGRAM, all, 20.0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    EXPECT_EQ(code, 0) << arguments[0] << " (-2: still running after 20 s)";
    return code == 0 ? seconds : -1;
}

TEST(GameExit, ReturningFromMainEndsTheProcess) {
    for (const char* mode : {"shutdown", "no-shutdown"}) {
        // Nothing listens on the discard port: every connection attempt fails at once.
        const double seconds = PlayAndExit("127.0.0.1:9", {mode});
        EXPECT_GE(seconds, 0.0) << mode;
        // The shutdown itself waits up to 2.5 s for the service; the exit adds no wait of its own.
        EXPECT_LT(seconds, 6.0) << mode;
    }
}

// The game logs on and plays frames for 1.5 s: the request goes out after 1 s, so the game
// returns while the connection thread waits for its connect to be taken (a backlog that takes
// no new connection) or for the answer to its handshake (a service that never reads).
TEST(GameExit, ReturningFromMainWhileConnectingEndsTheProcess) {
    const double frames = 1.5;
    for (bool fullBacklog : {true, false}) {
        const char* name = fullBacklog ? "connect taken by no one" : "handshake never answered";
        SilentService service(fullBacklog);
        ASSERT_NE(service.Port(), 0) << name;
        const std::string server = "127.0.0.1:" + std::to_string(service.Port());
        for (const char* mode : {"shutdown", "no-shutdown"}) {
            const double seconds = PlayAndExit(server, {mode, "10", "1500"});
            EXPECT_GE(seconds, frames) << name << ", " << mode;
            // Without the shutdown the exit is at once; the shutdown keeps its 2.5 s bound.
            EXPECT_LT(seconds, frames + (std::string(mode) == "shutdown" ? 4.0 : 1.5))
                << name << ", " << mode;
        }
    }
}

// The game logs on with a key of 4 MiB, a message many times the socket buffers, to a service
// that accepts the handshake and then stops reading, and returns while that message is still
// on its way: it never reaches the service.
TEST(GameExit, ReturningFromMainWhileSendingEndsTheProcess) {
#if !HALVARON_GAME_EXIT_SERVICE
    GTEST_SKIP() << "the local service runs in the test process on Linux only";
#else
    const double frames = 2.5;
    for (const char* mode : {"shutdown", "no-shutdown"}) {
        halvaron_service::Options options;
        options.port = 0;
        options.log = [](const std::string&) {};
        halvaron_service::Service service(options);
        std::string error;
        ASSERT_TRUE(service.Start(&error)) << error;
        service.StopReading(true);
        const std::string server = "127.0.0.1:" + std::to_string(service.Port());
        const double seconds = PlayAndExit(server, {mode, "4194304", "2500"});
        EXPECT_GE(seconds, frames) << mode;
        EXPECT_LT(seconds, frames + (std::string(mode) == "shutdown" ? 4.0 : 1.5)) << mode;
        EXPECT_GE(service.AcceptedConnections(), 1) << mode;
        EXPECT_TRUE(service.Requests().empty()) << mode << ": the log-on reached the service";
        service.Stop();
    }
#endif
}

}  // namespace

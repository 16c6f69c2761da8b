// A bare server on 127.0.0.1 for the benchmarks of a broken service: it takes each connection's
// handshake (512 hex characters, not read further), accepts it with the control word, and then
// either never reads again or sends one message given by the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "HalvaronConnectionManager.h"
#include "halvaron/HalvaronAPI.h"

// An incompressible body of `size` bytes, as a store of random values would be at worst.
inline std::vector<unsigned char> NoiseBody(size_t size) {
    std::vector<unsigned char> body(size);
    uint32_t state = 12345;
    for (unsigned char& byte : body) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return body;
}

class LoopbackPeer {
public:
    LoopbackPeer() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_listener, 4);
        socklen_t length = sizeof(address);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackPeer() {
        CloseConnection();
        close(m_listener);
    }

    int Port() const { return m_port; }

    // Initialises the library in the working directory with this peer as its server.
    bool StartLibrary() {
        std::ofstream("Halvaron.conf") << "127.0.0.1:" << m_port;
        return HalvaronAPI_Init(".");
    }

    // Has the library connect, takes the handshake and waits until the library is ready.
    bool Connect(IHalvaronConnectionManager* connection, int receiveBuffer = 4096) {
        connection->RequestConnection();
        if (!AcceptHandshake(5000, receiveBuffer)) {
            return false;
        }
        while (!connection->IsReady()) {
            Sleep(1);
        }
        return true;
    }

    // Accepts one connection and its handshake (at most `timeoutMs`); the receive buffer of the
    // connection is made small, as a server that hangs keeps it, unless `receiveBuffer` says
    // otherwise.
    bool AcceptHandshake(int timeoutMs = 5000, int receiveBuffer = 4096) {
        CloseConnection();
        pollfd ready = {m_listener, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0) {
            return false;
        }
        m_connection = accept(m_listener, nullptr, nullptr);
        setsockopt(m_connection, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        char buffer[512];
        size_t read = 0;
        while (read < sizeof(buffer)) {
            pollfd readable = {m_connection, POLLIN, 0};
            if (poll(&readable, 1, timeoutMs) <= 0) {
                return false;
            }
            ssize_t n = recv(m_connection, buffer, sizeof(buffer) - read, 0);
            if (n <= 0) {
                return false;
            }
            read += static_cast<size_t>(n);
        }
        const unsigned char accepted[4] = {0xFE, 0xCA, 0x0D, 0x60};
        return Send(std::string(reinterpret_cast<const char*>(accepted), sizeof(accepted)));
    }

    bool Send(const std::string& bytes) {
        size_t offset = 0;
        while (offset < bytes.size()) {
            ssize_t n =
                send(m_connection, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            offset += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads `count` bytes at `bytesPerSecond`, in reads of at most 64 KiB each followed by the
    // pause the rate gives for them; false when the connection ends first or nothing comes
    // for `timeoutMs`.
    bool ReadSteadily(size_t count, double bytesPerSecond, int timeoutMs = 5000) {
        static char buffer[65536];
        for (size_t read = 0; read < count;) {
            pollfd readable = {m_connection, POLLIN, 0};
            if (poll(&readable, 1, timeoutMs) <= 0) {
                return false;
            }
            ssize_t n = recv(m_connection, buffer, std::min(sizeof(buffer), count - read), 0);
            if (n <= 0) {
                return false;
            }
            read += static_cast<size_t>(n);
            usleep(static_cast<useconds_t>(n * 1e6 / bytesPerSecond));
        }
        return true;
    }

    void CloseConnection() {
        if (m_connection >= 0) {
            close(m_connection);
            m_connection = -1;
        }
    }

private:
    int m_listener = -1;
    int m_connection = -1;
    int m_port = 0;
};

// The peer of a benchmark program, with the library started against it once (the library reads
// its server once); nullptr when it did not start.
inline LoopbackPeer* StartedPeer() {
    static LoopbackPeer s_peer;
    static bool s_started = s_peer.StartLibrary();
    return s_started && IHalvaronConnectionManager::ms_pInstance ? &s_peer : nullptr;
}

// The memory that one hostile message costs: 92 KB on the wire that decompress to 7.9 million
// short answer lines (just under the 64 MiB message bound), read while the game is on a loading
// screen and calls nothing. Reported: the rise of the process's peak resident memory over what
// it held before the message (the peak is reset first), and how long the lines took.
// Goal: within a small multiple of the 64 MiB message bound. Beside it, the game's transmissions
// meanwhile.
#include <benchmark/benchmark.h>

#include <string>

#include "AlternatingRounds.h"
#include "HalvaronConnectionManager.h"
#include "LoopbackPeer.h"
#include "Packet.h"
#include "ResidentMemory.h"
#include "halvaron/HalvaronAPI.h"

// Reads the session keys, which the benchmark's peer needs to seal the message.
struct ConnectionManagerTestPeer {
    static std::string Seal(CHalvaronConnectionManager& m, const std::string& body) {
        CPacket packet(false);
        packet.WriteData(reinterpret_cast<const unsigned char*>(body.data()),
                         static_cast<int>(body.size()));
        packet.CompressData();
        packet.Encrypt(m.m_sessionKey, m.m_sessionIV);
        std::string wire(packet.m_nSize, '\0');
        ConvertByte(reinterpret_cast<const char*>(packet.m_pData), &wire[0], packet.m_nSize);
        return wire;
    }
};

namespace {

constexpr size_t kLines = 7900000;

CHalvaronConnectionManager* Connection() {
    return static_cast<CHalvaronConnectionManager*>(IHalvaronConnectionManager::ms_pInstance);
}

std::string ManyLinesBody() {
    std::string body;
    body.reserve(kLines * 8);
    for (size_t i = 0; i < kLines; ++i) {
        body += "2 1 0 1\n";
    }
    return body;
}

void ManyLinesMessage(benchmark::State& state) {
    LoopbackPeer* peer = StartedPeer();
    if (!peer) {
        state.SkipWithError("the library did not start");
        return;
    }
    CHalvaronConnectionManager* connection = Connection();
    const std::string body = ManyLinesBody();
    double rise = 0.0;
    double wire = 0.0;
    for (auto _ : state) {
        if (!peer->Connect(connection)) {
            state.SkipWithError("no handshake");
            return;
        }
        const std::string message = ConnectionManagerTestPeer::Seal(*connection, body);
        wire = static_cast<double>(message.size());
        const double before = StatusKiB("VmRSS:");
        ResetPeakResidentMemory();
        peer->Send(message);
        // The lines answer nothing awaited: once read, the connection ends as idle.
        while (connection->IsConnected()) {
            Sleep(5);
        }
        rise = std::max(rise, StatusKiB("VmHWM:") - before);
        peer->CloseConnection();
    }
    state.counters["peak_rise_mib"] = rise / 1024.0;
    state.counters["message_bound_mib"] = PACKET_MAX_UNCOMPRESSED_SIZE / 1048576.0;
    state.counters["wire_kb"] = wire / 1000.0;
}

// Once: a run takes seconds, and its peak is the figure.
BENCHMARK(ManyLinesMessage)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

// The game's transmissions while the connection thread handles the same message under the
// connection's lock: one every 20 ms until the connection ends. Reported: the longest wait of
// one, and how many counted as not sent because the lock did not come within their bound.
void TransmissionsDuringALongMessage(benchmark::State& state) {
    LoopbackPeer* peer = StartedPeer();
    if (!peer) {
        state.SkipWithError("the library did not start");
        return;
    }
    CHalvaronConnectionManager* connection = Connection();
    const std::string body = ManyLinesBody();
    double worst = 0.0;
    double refused = 0.0;
    double handling = 0.0;
    for (auto _ : state) {
        if (!peer->Connect(connection)) {
            state.SkipWithError("no handshake");
            return;
        }
        peer->Send(ConnectionManagerTestPeer::Seal(*connection, body));
        const double start = MonotonicNanoseconds();
        while (connection->IsConnected()) {
            CPacket packet(false);
            packet.WriteString("0 1 2 \"0\"");
            const double called = MonotonicNanoseconds();
            refused += connection->TransmitPacket(&packet) ? 0.0 : 1.0;
            worst = std::max(worst, (MonotonicNanoseconds() - called) / 1e6);
            Sleep(20);
        }
        handling = std::max(handling, (MonotonicNanoseconds() - start) / 1e9);
        peer->CloseConnection();
    }
    state.counters["worst_wait_ms"] = worst;
    state.counters["not_sent"] = refused / static_cast<double>(state.iterations());
    state.counters["message_seconds"] = handling;
}

BENCHMARK(TransmissionsDuringALongMessage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();

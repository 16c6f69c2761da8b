// A large message to a service that reads slowly but steadily: the game's thread sends what the
// socket takes within its bound, the connection thread the rest as the service reads it. Each
// iteration is one connection and one incompressible message, read at a fixed rate. Reported:
// the time from the call until the service has read the message's last byte, against the
// message's size divided by the rate, the game thread's wait in the call, and what compressing
// and encrypting the message cost alone (inside that wait).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AlternatingRounds.h"
#include "HalvaronConnectionManager.h"
#include "LoopbackPeer.h"
#include "Packet.h"
#include "halvaron/HalvaronAPI.h"

namespace {

// Arguments: the body in KiB, the rate in KiB/s.
void LargeMessageToASteadySlowReader(benchmark::State& state) {
    LoopbackPeer* peer = StartedPeer();
    if (!peer) {
        state.SkipWithError("the library did not start");
        return;
    }
    IHalvaronConnectionManager* connection = IHalvaronConnectionManager::ms_pInstance;
    const std::vector<unsigned char> body = NoiseBody(static_cast<size_t>(state.range(0)) << 10);
    const double rate = static_cast<double>(state.range(1)) * 1024.0;
    double ratio = 0.0;
    double gameWait = 0.0;
    double wire = 0.0;
    double sealing = 0.0;
    for (auto _ : state) {
        // A receive buffer above loopback's segment size, as a reader that keeps reading has.
        if (!peer->Connect(connection, 128 << 10)) {
            state.SkipWithError("no handshake");
            return;
        }
        CPacket packet(false);
        packet.WriteData(body.data(), static_cast<int>(body.size()));
        // The wire size is known once the packet is sealed; the reader starts at once and reads
        // the size the body takes sealed, found from a packet sealed alone.
        CPacket alone(false);
        alone.WriteData(body.data(), static_cast<int>(body.size()));
        const unsigned char key[32] = {1};
        const double sealStart = MonotonicNanoseconds();
        alone.CompressData();
        alone.Encrypt(key, key);
        sealing = std::max(sealing, (MonotonicNanoseconds() - sealStart) / 1e6);
        const size_t size = static_cast<size_t>(alone.m_nSize);
        std::atomic<bool> read(false);
        std::atomic<double> readAt(0.0);
        std::thread reader([&] {
            read = peer->ReadSteadily(size, rate);
            readAt = MonotonicNanoseconds();
        });
        const double start = MonotonicNanoseconds();
        const bool sent = connection->TransmitPacket(&packet);
        const double returned = MonotonicNanoseconds();
        reader.join();
        if (!sent || !read) {
            state.SkipWithError("the message did not arrive whole");
            return;
        }
        ratio = std::max(ratio, (readAt - start) / 1e9 / (size / rate));
        gameWait = std::max(gameWait, (returned - start) / 1e6);
        wire = static_cast<double>(size);
        peer->CloseConnection();
        while (connection->IsConnected()) {
            Sleep(1);
        }
    }
    state.counters["delivery_vs_size_over_rate"] = ratio;
    state.counters["game_wait_ms"] = gameWait;
    state.counters["wire_mib"] = wire / (1 << 20);
    state.counters["sealing_ms"] = sealing;
}

// Once each, three connections: the worst of them is the figure.
BENCHMARK(LargeMessageToASteadySlowReader)
    ->Args({1024, 256})
    ->Args({4096, 1024})
    ->Args({6144, 4096})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();

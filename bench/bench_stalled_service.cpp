// The longest wait of the game's thread on a service that accepts the connection and then never
// reads: the game's thread sends incompressible 64 KiB messages (as batches of its requests go)
// until the socket buffers are full and a send is not taken whole within its bound. Each
// iteration is one such connection. Reported beside it, in alternating rounds: what the
// compression and encryption of one such message cost the game's thread without a network.
// Goal: the worst wait, the message's own compression and encryption included, within the
// connection thread's 20 ms socket wait plus the 200 ms send bound.
#include <benchmark/benchmark.h>

#include <vector>

#include "AlternatingRounds.h"
#include "HalvaronConnectionManager.h"
#include "LoopbackPeer.h"
#include "Packet.h"
#include "halvaron/HalvaronAPI.h"

namespace {

constexpr int kMessageSize = 64 * 1024;

void WorstGameThreadWait(benchmark::State& state) {
    LoopbackPeer* peer = StartedPeer();
    if (!peer) {
        state.SkipWithError("the library did not start");
        return;
    }
    IHalvaronConnectionManager* connection = IHalvaronConnectionManager::ms_pInstance;
    const std::vector<unsigned char> body = NoiseBody(kMessageSize);
    double worst = 0.0;
    double sends = 0.0;
    double refusedWait = 0.0;
    double sealing = 0.0;
    for (auto _ : state) {
        if (!peer->Connect(connection)) {
            state.SkipWithError("no handshake");
            return;
        }
        bool taken = true;
        while (taken) {
            CPacket packet(false);
            packet.WriteData(body.data(), kMessageSize);
            const double start = MonotonicNanoseconds();
            taken = connection->TransmitPacket(&packet);
            const double waited = (MonotonicNanoseconds() - start) / 1e6;
            worst = std::max(worst, waited);
            if (taken) {
                sends += 1.0;
            } else {
                refusedWait = std::max(refusedWait, waited);
            }
            // The compression and encryption alone, for the same message, in turn with the send.
            CPacket alone(false);
            alone.WriteData(body.data(), kMessageSize);
            const unsigned char key[32] = {1};
            const double sealStart = MonotonicNanoseconds();
            alone.CompressData();
            alone.Encrypt(key, key);
            sealing = std::max(sealing, (MonotonicNanoseconds() - sealStart) / 1e6);
        }
        peer->CloseConnection();
    }
    state.counters["worst_wait_ms"] = worst;
    state.counters["refused_send_wait_ms"] = refusedWait;
    state.counters["worst_sealing_ms"] = sealing;
    state.counters["sends_before_refusal"] = sends / static_cast<double>(state.iterations());
}

// Once: the worst of its iterations is the figure, not a median of repetitions.
BENCHMARK(WorstGameThreadWait)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();

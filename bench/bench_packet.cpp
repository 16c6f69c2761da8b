// The packet pipeline of a data message (CompressData then Encrypt; Decrypt then
// UnCompressData) against plain zlib compress2/uncompress and Crypto++ AES-256-CBC on the same
// bytes, in alternating rounds. The progress line of CompressData goes to a discarding stream
// buffer, so its formatting counts but the terminal does not. Goal: within 1.2x at each size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <streambuf>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <zlib.h>

#include "AlternatingRounds.h"
#include "Packet.h"

namespace {

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Statistics answer lines, cut to `size` bytes.
std::string AnswerText(size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        char record[128];
        std::snprintf(record, sizeof(record), "1 %d 3 ACH_WIN_%d,Win %d matches,%d,1,%d;\n",
                      40331234 + line, line, line + 1, line % 3 == 0, 100 + line);
        text += record;
    }
    text.resize(size);
    return text;
}

const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4};

struct QuietStdout {
    QuietStdout() : previous(std::cout.rdbuf(&discard)) {}
    ~QuietStdout() { std::cout.rdbuf(previous); }
    NullBuffer discard;
    std::streambuf* previous;
};

std::string Wire(const std::string& body) {
    QuietStdout quiet;
    CPacket packet(false);
    packet.WriteData(body.data(), static_cast<int>(body.size()));
    packet.CompressData();
    packet.Encrypt(kKey, kIv);
    return std::string(reinterpret_cast<const char*>(packet.m_pData), packet.m_nSize);
}

// Runs per round: a round of about 64 KB of text.
int RunsPerRound(size_t size) {
    return size < 65536 ? static_cast<int>(65536 / size) : 1;
}

void PacketSendAgainstRaw(benchmark::State& state) {
    const std::string body = AnswerText(state.range(0));
    std::vector<unsigned char> compressed(compressBound(body.size()));
    std::string cipher;
    QuietStdout quiet;
    auto packetSend = [&body] {
        CPacket packet(false);
        packet.WriteData(body.data(), static_cast<int>(body.size()));
        packet.CompressData();
        packet.Encrypt(kKey, kIv);
        benchmark::DoNotOptimize(packet.m_pData);
    };
    auto rawSend = [&body, &compressed, &cipher] {
        uLongf length = compressed.size();
        compress2(compressed.data(), &length, reinterpret_cast<const Bytef*>(body.data()),
                  body.size(), 9);
        cipher.clear();
        CryptoPP::AES::Encryption aes(kKey, 32);
        CryptoPP::CBC_Mode_ExternalCipher::Encryption cbc(aes, kIv);
        CryptoPP::StreamTransformationFilter filter(cbc, new CryptoPP::StringSink(cipher));
        filter.Put(compressed.data(), length);
        filter.MessageEnd();
        benchmark::DoNotOptimize(cipher.data());
    };
    const int runs = RunsPerRound(body.size());
    ReportRatio(state, AlternatingRuns(state, runs, packetSend, rawSend), "packet", "raw");
    state.SetBytesProcessed(state.iterations() * runs * 2 * body.size());
}

void PacketReceiveAgainstRaw(benchmark::State& state) {
    const std::string body = AnswerText(state.range(0));
    const std::string wire = Wire(body);
    std::string plain;
    std::vector<unsigned char> output(body.size());
    auto packetReceive = [&wire] {
        CPacket packet(false);
        packet.WriteData(wire.data(), static_cast<int>(wire.size()));
        packet.Decrypt(kKey, kIv);
        packet.UnCompressData();
        benchmark::DoNotOptimize(packet.m_pData);
    };
    auto rawReceive = [&wire, &plain, &output] {
        plain.clear();
        CryptoPP::AES::Decryption aes(kKey, 32);
        CryptoPP::CBC_Mode_ExternalCipher::Decryption cbc(aes, kIv);
        CryptoPP::StreamTransformationFilter filter(cbc, new CryptoPP::StringSink(plain));
        filter.Put(reinterpret_cast<const CryptoPP::byte*>(wire.data()), wire.size());
        filter.MessageEnd();
        // The raw side is told the length of the text; the header byte is skipped.
        uLongf length = output.size();
        uncompress(output.data(), &length, reinterpret_cast<const Bytef*>(plain.data()) + 1,
                   plain.size() - 1);
        benchmark::DoNotOptimize(output.data());
    };
    const int runs = RunsPerRound(body.size());
    ReportRatio(state, AlternatingRuns(state, runs, packetReceive, rawReceive), "packet", "raw");
    state.SetBytesProcessed(state.iterations() * runs * 2 * body.size());
}

}  // namespace

BENCHMARK(PacketSendAgainstRaw)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(PacketReceiveAgainstRaw)->Arg(1024)->Arg(64 * 1024);

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Keep freed memory in the process: otherwise glibc gives the top of the heap back after
    // each message and both sides mostly measure page faults of zlib's work areas.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

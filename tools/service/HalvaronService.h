// The local service: a development stand-in for the online player service, listening on
// 127.0.0.1 only. End-to-end tests start it in-process; halvaron-service runs it on its own.
//
// It decrypts the handshake with its RSA key (the committed development key, a key file, or
// a fresh pair), keeps sessions by session number with their keys for the repair form, reads
// data messages and answers every request kind from its players file. Fault knobs change its
// behaviour at run time; the observation calls show what it received.
#pragma once

#include "PlayerStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvaron_service {

// The private half of the development key (committed for the local service only).
const std::string& DevelopmentPrivateKeyPem();
// Its public half as cmake/DevelopmentKey.cmake holds it (upper-case hex).
const std::string& DevelopmentPublicKeyHex();
// The server key the library of this build has built in (upper-case hex).
const std::string& LibraryDefaultPublicKeyHex();
// The players file that ships with the service (tools/service/players.txt).
const std::string& DefaultPlayersText();

struct Options {
    uint16_t port = 22052;  // 0: any free port, see Service::Port
    enum class Key { Development, Fresh, File } key = Key::Development;
    std::string keyFile;      // PEM private key, for Key::File
    std::string playersText;  // the players file's content; empty: DefaultPlayersText()
    int listenDelayMs = 0;    // bind at once, accept connections only after this delay
    // Receives every log line (no key material), one call at a time from the service's
    // threads; empty: lines go to standard output.
    std::function<void(const std::string&)> log;
    std::string stateFile;  // when set, rewritten with every player's data after changes
};

// Times (atMs) are milliseconds on a steady clock since the service's Start.
struct HandshakeRecord {
    int connection = 0;
    int64_t atMs = 0;  // when the handshake had arrived
    char form = '?';   // '0' full, '1' repair, '?' unreadable
    std::string sessionNumber;
    std::string hex;             // the handshake as received (RSA ciphertext in hex)
    size_t hexLength = 0;        // its length
    std::string text;            // the decrypted handshake text
    unsigned char key[32] = {};  // full form: session key and IV block after the shift
    unsigned char iv[32] = {};
    bool accepted = false;
    std::string reason;  // why it was refused
};

struct MessageRecord {
    int connection = 0;
    int64_t atMs = 0;
    std::string sessionNumber;
    size_t wireSize = 0;       // bytes on the wire
    unsigned char header = 0;  // compression header byte
    std::string body;          // decrypted, decompressed body
    bool dropped = false;      // bytes that formed no message, dropped after a pause
};

struct RequestRecord {
    int connection = 0;
    int64_t atMs = 0;
    std::string sessionNumber;
    std::string line;
    std::vector<std::string> tokens;
};

class Service {
public:
    explicit Service(Options options = Options());
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Loads the key and the players, binds 127.0.0.1 and starts serving. False with a message
    // when any step fails.
    bool Start(std::string* error = nullptr);
    void Stop();
    uint16_t Port() const;
    std::string PublicKeyHex() const;

    // Fault knobs; each may be set at any time from any thread.
    void RefuseNextHandshakes(int count = 1);
    void SetAnswerDelay(int ms);     // every answer waits this long
    void SetHandshakeDelay(int ms);  // the control word waits this long
    // The next count answer messages go in two pieces, pauseMs apart, cut so that neither
    // piece decrypts on its own.
    void SplitNextAnswers(int count, int pauseMs = 60);
    // The answers to one message go one per message, gapMs apart; a negative gap (the default)
    // sends them together in one message.
    void SendAnswersSeparately(int gapMs);
    void CloseAfterNextAnswers(int count = 1);  // close the connection right after
    // Leaves requests of this type and subtype unanswered: count of them, or -1 for all until
    // set again with 0.
    void LeaveUnanswered(int type, int subtype, int count = -1);
    // Stops reading (true) every connection after its handshake, with a small receive buffer,
    // as a server that hangs would; false reads again.
    void StopReading(bool stop = true);
    // Reads every connection at about this many bytes per second, in reads of up to 64 KiB with a
    // fixed 128 KiB receive buffer; 0 reads as fast as the bytes come. On loopback the window
    // opens in segments of 64 KiB, so that below about 320 KiB/s the sender finds no room for
    // more than 200 ms at a time.
    void ReadSlowly(int bytesPerSecond);
    // Stops accepting (connects are refused) and answering for ms milliseconds.
    void Pause(int ms);
    // Sends a message to the newest connection of a session: lines (one line feed each) or
    // bytes as they are; optionally closes the connection right after. False without one.
    bool SendLines(const std::string& sessionNumber, const std::vector<std::string>& lines,
                   bool closeAfter = false);
    bool SendRaw(const std::string& sessionNumber, const std::string& bytes,
                 bool closeAfter = false);
    // One message of `count` copies of `line` (one line feed each), logged once; a few bytes
    // on the wire for millions of lines.
    bool SendRepeatedLine(const std::string& sessionNumber, const std::string& line, size_t count);
    // Replaces every player and account with a players file's content; false (nothing changed)
    // with a message on an error. Sessions stay as they are.
    bool ReplacePlayers(const std::string& playersText, std::string* error = nullptr);
    // Closes every open connection (as a crash of the service would).
    void CloseConnections();
    // Forgets a session's keys, so that its next repair handshake is refused.
    void ForgetSession(const std::string& sessionNumber);

    // Observation.
    std::vector<HandshakeRecord> Handshakes() const;
    std::vector<MessageRecord> Messages() const;
    std::vector<RequestRecord> Requests() const;
    std::vector<std::string> LogLines() const;
    bool GetPlayer(const std::string& key, Player& player) const;
    std::string DescribePlayers() const;
    int OpenConnections() const;
    int AcceptedConnections() const;
    void ClearRecords();
    // Polls `done` every 5 ms until it gives true or timeoutMs pass; its result.
    static bool WaitFor(const std::function<bool()>& done, int timeoutMs);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace halvaron_service

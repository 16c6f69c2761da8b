#include "HalvaronService.h"

#include "RequestAnswers.h"
#include "ServiceTokens.h"
#include "ServiceWire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace halvaron_service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHandshakeTimeoutMs = 15000;  // whole handshake
constexpr int kHandshakeGapMs = 1000;       // a short handshake ends after this silence
constexpr int kUndecryptableGapMs = 500;    // bytes that form no message are dropped then
constexpr int kDrainMs = 3000;              // wait for the client's close after ours
constexpr size_t kMaxPendingBytes = 4u * 1024u * 1024u;
constexpr size_t kMaxLogLines = 50000;
constexpr size_t kLoggedTextLength = 200;

int64_t MsSince(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool SendAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// 0: nothing within ms, 1: readable (or closed, or failed).
int WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int result = ::poll(&p, 1, ms);
    if (result < 0 && errno == EINTR)
        return 0;
    return result == 0 ? 0 : 1;
}

bool AllDigits(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string Shorten(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += '?';
        else
            out.push_back(c);
    }
    if (out.size() > kLoggedTextLength)
        out = out.substr(0, kLoggedTextLength) + "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// A request line for the log: the log-on key and the second link text are not shown.
std::string LoggedRequest(const std::vector<std::string>& tokens) {
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        bool hidden = i >= 3 && tokens.size() >= 3 &&
                      ((tokens[0] == "0" && tokens[2] == "0") ||
                       (tokens[0] == "2" && tokens[2] == "0" && i == 4));
        if (i > 0)
            out += ' ';
        out += hidden ? std::string("<hidden>") : i >= 3 ? Quote(tokens[i]) : tokens[i];
    }
    return Shorten(out);
}

}  // namespace

struct Connection {
    int id = 0;
    int fd = -1;  // closed and set to -1 by the connection's own thread only
    std::string peer;
    std::mutex sendMutex;  // fd writes and its closing
    std::thread thread;
    std::atomic<bool> done{false};
    std::string sessionNumber;  // set once accepted (under the service mutex)
    bool accepted = false;
    unsigned char key[32] = {};
    unsigned char iv[32] = {};
};

struct Service::Impl {
    Options options;
    RsaKey rsa;

    std::mutex logMutex;       // one log line at a time
    mutable std::mutex mutex;  // everything below
    PlayerStore store;
    std::map<std::string, Session> sessions;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<HandshakeRecord> handshakes;
    std::vector<MessageRecord> messages;
    std::vector<RequestRecord> requests;
    std::deque<std::string> logLines;
    int nextConnection = 1;
    int acceptedConnections = 0;

    int refuseCount = 0;
    int answerDelayMs = 0;
    int splitCount = 0;
    int splitPauseMs = 60;
    int closeAfterCount = 0;
    int separateGapMs = -1;  // answers of one message go apart, this many ms between them
    int handshakeDelayMs = 0;
    std::atomic<bool> stopReading{false};
    std::atomic<int> readRate{0};  // bytes per second; 0: as fast as they come
    std::map<std::pair<long long, long long>, int> unanswered;
    Clock::time_point pauseUntil;

    int listenFd = -1;  // after Start, used by the accept thread only
    bool listening = false;
    std::atomic<uint16_t> port{0};
    Clock::time_point listenAt;
    Clock::time_point started = Clock::now();
    std::thread acceptThread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};

    void Log(const std::string& line);
    bool Paused() const;
    bool SleepMs(int ms);
    int BindSocket(std::string* error);
    bool StartListening();
    void AcceptLoop();
    void Reap(bool all);
    void Serve(const std::shared_ptr<Connection>& c);
    bool Handshake(const std::shared_ptr<Connection>& c);
    void HandleMessage(const std::shared_ptr<Connection>& c, const OpenedMessage& message,
                       bool& closed);
    bool Answer(const std::string& sessionNumber, const std::vector<std::string>& tokens,
                std::string& answer);
    bool SendAnswer(const std::shared_ptr<Connection>& c, const std::vector<std::string>& lines);
    void CloseGracefully(const std::shared_ptr<Connection>& c);
    void WriteStateFile();
    std::shared_ptr<Connection> NewestConnection(const std::string& sessionNumber);
};

void Service::Impl::Log(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        logLines.push_back(line);
        if (logLines.size() > kMaxLogLines)
            logLines.pop_front();
    }
    std::lock_guard<std::mutex> lock(logMutex);
    if (options.log) {
        options.log(line);
    } else {
        std::printf("[service] %s\n", line.c_str());
        std::fflush(stdout);
    }
}

bool Service::Impl::Paused() const {
    std::lock_guard<std::mutex> lock(mutex);
    return Clock::now() < pauseUntil;
}

// Sleeps in short steps; false when the service is stopping.
bool Service::Impl::SleepMs(int ms) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    return !stopping;
}

int Service::Impl::BindSocket(std::string* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        if (error)
            *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port.load());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error)
            *error = "bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool Service::Impl::StartListening() {
    if (listenFd < 0) {
        std::string error;
        listenFd = BindSocket(&error);
        if (listenFd < 0) {
            Log("cannot listen again: " + error);
            return false;
        }
    }
    if (::listen(listenFd, 16) != 0) {
        Log(std::string("listen: ") + std::strerror(errno));
        return false;
    }
    listening = true;
    Log("listening on 127.0.0.1:" + std::to_string(port));
    return true;
}

void Service::Impl::AcceptLoop() {
    while (!stopping) {
        bool paused = Paused();
        if (listening && paused) {
            ::close(listenFd);
            listenFd = -1;
            listening = false;
            Log("paused: connections are refused and nothing is answered");
        }
        if (!listening) {
            if (!paused && Clock::now() >= listenAt) {
                if (!StartListening())
                    SleepMs(100);
            } else {
                SleepMs(5);
            }
            Reap(false);
            continue;
        }
        if (WaitReadable(listenFd, 20) == 0) {
            Reap(false);
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd < 0)
            continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        char text[64];
        std::snprintf(text, sizeof text, "%s:%u", inet_ntoa(peer.sin_addr),
                      static_cast<unsigned>(ntohs(peer.sin_port)));
        c->peer = text;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c->id = nextConnection++;
            connections.push_back(c);
        }
        c->thread = std::thread([this, c] {
            Serve(c);
            c->done = true;
        });
        Reap(false);
    }
}

void Service::Impl::Reap(bool all) {
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (all || (*it)->done) {
                finished.push_back(*it);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable())
            c->thread.join();
    }
}

void Service::Impl::Serve(const std::shared_ptr<Connection>& c) {
    Log("connection " + std::to_string(c->id) + " from " + c->peer + " opened");
    bool accepted = Handshake(c);
    Bytes pending;
    Clock::time_point lastByte = Clock::now();
    bool closed = !accepted;
    bool bufferShrunk = false;
    while (!closed && !stopping) {
        if (Paused()) {
            SleepMs(5);
            continue;
        }
        if (stopReading) {
            if (!bufferShrunk) {
                int size = 4096;
                ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
                bufferShrunk = true;
            }
            SleepMs(5);
            continue;
        }
        const int rate = readRate;
        if (rate > 0 && !bufferShrunk) {
            // Above loopback's segment size, whose window updates a smaller buffer holds back.
            int size = 131072;
            ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            bufferShrunk = true;
        }
        if (WaitReadable(c->fd, 20) == 0) {
            if (!pending.empty() && MsSince(lastByte) > kUndecryptableGapMs) {
                Log("connection " + std::to_string(c->id) + ": dropped " +
                    std::to_string(pending.size()) + " bytes that form no message");
                std::lock_guard<std::mutex> lock(mutex);
                MessageRecord record;
                record.connection = c->id;
                record.atMs = MsSince(started);
                record.sessionNumber = c->sessionNumber;
                record.wireSize = pending.size();
                record.dropped = true;
                messages.push_back(record);
                pending.clear();
            }
            continue;
        }
        unsigned char buffer[65536];
        ssize_t received = ::recv(c->fd, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0) {
            Log("connection " + std::to_string(c->id) + " closed by the client" +
                (pending.empty() ? std::string()
                                 : ", " + std::to_string(pending.size()) + " bytes unread"));
            break;
        }
        // A slow reader waits as long as its rate gives for what it took.
        if (rate > 0)
            SleepMs(static_cast<int>(received * 1000 / rate));
        Bytes chunk(buffer, buffer + received);
        ShiftIn(chunk);
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        lastByte = Clock::now();
        // A slow reader looks for a message only once it has read what is there: trying to open
        // a long one after every read would cost more than the reading.
        if (rate > 0 && WaitReadable(c->fd, 0) > 0)
            continue;
        OpenedMessage message;
        while (!closed && OpenFirstMessage(c->key, c->iv, pending, message)) {
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(message.wireSize));
            HandleMessage(c, message, closed);
        }
        if (pending.size() > kMaxPendingBytes) {
            Log("connection " + std::to_string(c->id) + ": too many bytes without a message");
            break;
        }
    }
    std::lock_guard<std::mutex> lock(c->sendMutex);
    if (c->fd >= 0)
        ::close(c->fd);
    c->fd = -1;
}

// Reads and answers the handshake; true when the connection was accepted.
bool Service::Impl::Handshake(const std::shared_ptr<Connection>& c) {
    const std::string id = std::to_string(c->id);
    const size_t hexLength = rsa.HandshakeHexLength();
    std::string hex;
    Clock::time_point start = Clock::now();
    Clock::time_point lastByte = start;
    while (hex.size() < hexLength) {
        if (stopping)
            return false;
        if (MsSince(start) > kHandshakeTimeoutMs) {
            Log("connection " + id + ": no handshake within 15 s, closing");
            return false;
        }
        if (!hex.empty() && MsSince(lastByte) > kHandshakeGapMs)
            break;
        if (Paused()) {
            SleepMs(5);
            continue;
        }
        if (WaitReadable(c->fd, 20) == 0)
            continue;
        char buffer[1024];
        ssize_t received =
            ::recv(c->fd, buffer, std::min(sizeof buffer, hexLength - hex.size()), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0) {
            Log("connection " + id + " closed before its handshake");
            return false;
        }
        hex.append(buffer, static_cast<size_t>(received));
        lastByte = Clock::now();
    }

    HandshakeRecord record;
    record.connection = c->id;
    record.atMs = MsSince(started);
    record.hex = hex;
    record.hexLength = hex.size();
    std::string text;
    if (hex.size() != hexLength) {
        record.reason = "handshake of " + std::to_string(hex.size()) + " characters";
    } else if (!rsa.DecryptHex(hex, text)) {
        record.reason = "handshake does not decrypt";
    } else if (text.size() == 70 && text[0] == '0' && AllDigits(text.substr(65))) {
        record.form = '0';
        record.sessionNumber = text.substr(65);
        for (int i = 0; i < 32; ++i) {
            record.key[i] = static_cast<unsigned char>(text[1 + i] + kShiftOffset);
            record.iv[i] = static_cast<unsigned char>(text[33 + i] + kShiftOffset);
        }
    } else if (text.size() == 6 && text[0] == '1' && AllDigits(text.substr(1))) {
        record.form = '1';
        record.sessionNumber = text.substr(1);
    } else {
        record.reason = "unexpected handshake text of " + std::to_string(text.size()) + " bytes";
    }
    record.text = text;

    {
        std::lock_guard<std::mutex> lock(mutex);
        if (record.form != '?' && refuseCount > 0) {
            --refuseCount;
            record.reason = "refused on request";
            auto it = sessions.find(record.sessionNumber);
            if (it != sessions.end())
                it->second.hasKeys = false;
        } else if (record.form == '0') {
            Session& session = sessions[record.sessionNumber];
            std::memcpy(session.key, record.key, 32);
            std::memcpy(session.iv, record.iv, 32);
            session.hasKeys = true;
            record.accepted = true;
        } else if (record.form == '1') {
            auto it = sessions.find(record.sessionNumber);
            if (it == sessions.end() || !it->second.hasKeys) {
                record.reason = "no such session to repair";
            } else {
                std::memcpy(record.key, it->second.key, 32);
                std::memcpy(record.iv, it->second.iv, 32);
                record.accepted = true;
            }
        }
        if (record.accepted) {
            c->accepted = true;
            c->sessionNumber = record.sessionNumber;
            std::memcpy(c->key, record.key, 32);
            std::memcpy(c->iv, record.iv, 32);
            ++acceptedConnections;
        }
        handshakes.push_back(record);
    }

    std::string form = record.form == '0' ? "full" : record.form == '1' ? "repair" : "unreadable";
    Log("connection " + id + ": " + form + " handshake" +
        (record.sessionNumber.empty() ? std::string() : ", session " + record.sessionNumber) +
        (record.accepted ? ": accepted" : ": refused (" + record.reason + ")"));
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        delayMs = handshakeDelayMs;
    }
    if (delayMs > 0 && !SleepMs(delayMs))
        return false;
    Bytes word = ControlWord(record.accepted ? kReplyAccepted : kReplyRefused);
    {
        std::lock_guard<std::mutex> lock(c->sendMutex);
        if (c->fd >= 0)
            SendAll(c->fd, word.data(), word.size());
    }
    if (!record.accepted) {
        // The client ends a refused connection itself; wait for that before closing.
        Clock::time_point since = Clock::now();
        while (!stopping && MsSince(since) < kDrainMs) {
            if (WaitReadable(c->fd, 20) == 0)
                continue;
            char buffer[1024];
            if (::recv(c->fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        Log("connection " + id + " closed after the refusal");
    }
    return record.accepted;
}

void Service::Impl::HandleMessage(const std::shared_ptr<Connection>& c,
                                  const OpenedMessage& message, bool& closed) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        MessageRecord record;
        record.connection = c->id;
        record.atMs = MsSince(started);
        record.sessionNumber = c->sessionNumber;
        record.wireSize = message.wireSize;
        record.header = message.header;
        record.body = message.body;
        messages.push_back(record);
    }
    std::vector<std::string> answers;
    std::string line;
    const std::string prefix =
        "connection " + std::to_string(c->id) + ", session " + c->sessionNumber + ": ";
    auto handleLine = [&](const std::string& text) {
        if (text.empty())
            return;
        std::vector<std::string> tokens = Tokenize(text);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(
                RequestRecord{c->id, MsSince(started), c->sessionNumber, text, tokens});
        }
        Log(prefix + "request " + LoggedRequest(tokens));
        std::string answer;
        if (Answer(c->sessionNumber, tokens, answer))
            answers.push_back(answer);
    };
    for (char ch : message.body) {
        if (ch == '\n' || ch == '\0') {
            handleLine(line);
            line.clear();
        } else {
            line.push_back(ch);
        }
    }
    handleLine(line);
    if (!answers.empty())
        closed = !SendAnswer(c, answers);
}

// Works out the answer line of one request; false when none is sent.
bool Service::Impl::Answer(const std::string& sessionNumber, const std::vector<std::string>& tokens,
                           std::string& answer) {
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply = AnswerRequest(store, sessions, sessionNumber, tokens);
        auto knob = unanswered.find({reply.type, reply.subtype});
        if (reply.answered && knob != unanswered.end() && knob->second != 0) {
            if (knob->second > 0)
                --knob->second;
            reply.answered = false;
            reply.note = "request left unanswered on request";
        }
    }
    if (!reply.note.empty())
        Log("session " + sessionNumber + ": " + reply.note);
    if (reply.changed)
        WriteStateFile();
    answer = reply.answer;
    return reply.answered;
}

// Sends the answers of one message with the knobs applied; false when the connection is to end.
bool Service::Impl::SendAnswer(const std::shared_ptr<Connection>& c,
                               const std::vector<std::string>& lines) {
    int delayMs = 0;
    int pauseMs = 0;
    int gapMs = -1;
    bool closeAfter = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        delayMs = answerDelayMs;
        gapMs = separateGapMs;
        if (splitCount > 0) {
            --splitCount;
            pauseMs = splitPauseMs;
        }
        if (closeAfterCount > 0) {
            --closeAfterCount;
            closeAfter = true;
        }
    }
    if (delayMs > 0 && !SleepMs(delayMs))
        return false;
    // One message for all lines, or one per line when they are to go separately.
    std::vector<std::string> bodies;
    for (const std::string& line : lines) {
        if (gapMs < 0 && !bodies.empty())
            bodies.back() += line + "\n";
        else
            bodies.push_back(line + "\n");
    }
    const std::string prefix = "connection " + std::to_string(c->id) + ": ";
    for (const std::string& line : lines)
        Log(prefix + "answer " + Shorten(line));
    bool sent = true;
    for (size_t i = 0; i < bodies.size() && sent; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        Bytes wire = SealMessage(c->key, c->iv, bodies[i]);
        std::lock_guard<std::mutex> lock(c->sendMutex);
        if (c->fd < 0) {
            sent = false;
        } else if (pauseMs > 0 && i == 0) {
            // Cut off the block grid, so that neither piece decrypts on its own.
            size_t cut = wire.size() / 2;
            if (cut % 16 == 0)
                ++cut;
            sent = SendAll(c->fd, wire.data(), cut);
            if (sent)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            sent = sent && SendAll(c->fd, wire.data() + cut, wire.size() - cut);
        } else {
            sent = SendAll(c->fd, wire.data(), wire.size());
        }
    }
    if (pauseMs > 0)
        Log(prefix + "answer split by a " + std::to_string(pauseMs) + " ms pause");
    if (bodies.size() > 1)
        Log(prefix + std::to_string(bodies.size()) + " answers sent " + std::to_string(gapMs) +
            " ms apart");
    if (closeAfter) {
        Log(prefix + "closing right after the answer");
        CloseGracefully(c);
        return false;
    }
    return sent;
}

// Ends our side after what was sent and waits a little for the client's close.
void Service::Impl::CloseGracefully(const std::shared_ptr<Connection>& c) {
    {
        std::lock_guard<std::mutex> lock(c->sendMutex);
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_WR);
    }
    Clock::time_point since = Clock::now();
    while (!stopping && MsSince(since) < kDrainMs) {
        if (WaitReadable(c->fd, 20) == 0)
            continue;
        char buffer[4096];
        if (::recv(c->fd, buffer, sizeof buffer, 0) <= 0)
            break;
    }
}

void Service::Impl::WriteStateFile() {
    if (options.stateFile.empty())
        return;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& key : store.Keys())
            text += PlayerStore::Describe(*store.Find(key));
    }
    std::string temporary = options.stateFile + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return;
    }
    std::rename(temporary.c_str(), options.stateFile.c_str());
}

std::shared_ptr<Connection> Service::Impl::NewestConnection(const std::string& sessionNumber) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
        if ((*it)->accepted && !(*it)->done && (*it)->sessionNumber == sessionNumber)
            return *it;
    }
    return nullptr;
}

Service::Service(Options options) : m_impl(new Impl) {
    m_impl->options = std::move(options);
}

Service::~Service() {
    Stop();
}

bool Service::Start(std::string* error) {
    Impl& s = *m_impl;
    if (s.running)
        return true;
    std::string why;
    bool keyLoaded = false;
    switch (s.options.key) {
        case Options::Key::Development:
            keyLoaded = s.rsa.LoadPem(DevelopmentPrivateKeyPem(), &why);
            break;
        case Options::Key::Fresh:
            keyLoaded = s.rsa.Generate(2048, &why);
            break;
        case Options::Key::File: {
            std::ifstream in(s.options.keyFile, std::ios::binary);
            std::stringstream pem;
            pem << in.rdbuf();
            keyLoaded = in.good() || in.eof() ? s.rsa.LoadPem(pem.str(), &why) : false;
            if (!in)
                why = "cannot read " + s.options.keyFile;
            break;
        }
    }
    if (!keyLoaded) {
        if (error)
            *error = "key: " + why;
        return false;
    }
    const std::string& players =
        s.options.playersText.empty() ? DefaultPlayersText() : s.options.playersText;
    if (!s.store.Load(players, &why)) {
        if (error)
            *error = why;
        return false;
    }
    s.port = s.options.port;
    s.listenFd = s.BindSocket(error);
    if (s.listenFd < 0)
        return false;
    s.stopping = false;
    s.started = Clock::now();
    s.listenAt = Clock::now() + std::chrono::milliseconds(std::max(0, s.options.listenDelayMs));
    if (s.options.listenDelayMs <= 0 && !s.StartListening()) {
        if (error)
            *error = std::string("listen: ") + std::strerror(errno);
        ::close(s.listenFd);
        s.listenFd = -1;
        return false;
    }
    if (s.options.listenDelayMs > 0) {
        s.Log("bound to 127.0.0.1:" + std::to_string(s.port) + ", listening in " +
              std::to_string(s.options.listenDelayMs) + " ms");
    }
    if (s.rsa.PublicKeyHex() != LibraryDefaultPublicKeyHex()) {
        s.Log(
            "this key is not the library's built-in server key: give the library the public "
            "key in HALVARON_SERVER_PUBLIC_KEY");
    }
    s.running = true;
    s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
    s.WriteStateFile();
    return true;
}

void Service::Stop() {
    Impl& s = *m_impl;
    if (!s.running)
        return;
    s.stopping = true;
    if (s.acceptThread.joinable())
        s.acceptThread.join();
    if (s.listenFd >= 0)
        ::close(s.listenFd);
    s.listenFd = -1;
    s.listening = false;
    s.Reap(true);
    s.running = false;
    s.Log("stopped");
}

uint16_t Service::Port() const {
    return m_impl->port;
}

std::string Service::PublicKeyHex() const {
    return m_impl->rsa.PublicKeyHex();
}

void Service::RefuseNextHandshakes(int count) {
    count = std::max(0, count);
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->refuseCount = count;
    }
    m_impl->Log("knob: refuse the next " + std::to_string(count) + " handshakes");
}

void Service::SetAnswerDelay(int ms) {
    ms = std::max(0, ms);
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->answerDelayMs = ms;
    }
    m_impl->Log("knob: answers wait " + std::to_string(ms) + " ms");
}

void Service::SetHandshakeDelay(int ms) {
    ms = std::max(0, ms);
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->handshakeDelayMs = ms;
    }
    m_impl->Log("knob: control words wait " + std::to_string(ms) + " ms");
}

void Service::SendAnswersSeparately(int gapMs) {
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->separateGapMs = gapMs < 0 ? -1 : gapMs;
    }
    m_impl->Log(gapMs < 0
                    ? std::string("knob: the answers of one message go together")
                    : "knob: answers go one per message, " + std::to_string(gapMs) + " ms apart");
}

void Service::SplitNextAnswers(int count, int pauseMs) {
    count = std::max(0, count);
    pauseMs = std::max(1, pauseMs);
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->splitCount = count;
        m_impl->splitPauseMs = pauseMs;
    }
    m_impl->Log("knob: split the next " + std::to_string(count) + " answers by " +
                std::to_string(pauseMs) + " ms");
}

void Service::CloseAfterNextAnswers(int count) {
    count = std::max(0, count);
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->closeAfterCount = count;
    }
    m_impl->Log("knob: close after the next " + std::to_string(count) + " answers");
}

void Service::LeaveUnanswered(int type, int subtype, int count) {
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (count == 0)
            m_impl->unanswered.erase({type, subtype});
        else
            m_impl->unanswered[{type, subtype}] = count < 0 ? -1 : count;
    }
    std::string how = count < 0 ? "every" : std::to_string(count);
    m_impl->Log("knob: leave " + how + " request(s) " + std::to_string(type) + "/" +
                std::to_string(subtype) + " unanswered");
}

void Service::StopReading(bool stop) {
    m_impl->stopReading = stop;
    m_impl->Log(stop ? "knob: connections are no longer read" : "knob: connections are read");
}

void Service::ReadSlowly(int bytesPerSecond) {
    m_impl->readRate = std::max(0, bytesPerSecond);
    m_impl->Log(bytesPerSecond > 0
                    ? "knob: connections are read at " + std::to_string(bytesPerSecond) + " B/s"
                    : "knob: connections are read as fast as the bytes come");
}

void Service::Pause(int ms) {
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->pauseUntil = Clock::now() + std::chrono::milliseconds(std::max(0, ms));
    }
    m_impl->Log("pause of " + std::to_string(ms) + " ms");
}

bool Service::SendLines(const std::string& sessionNumber, const std::vector<std::string>& lines,
                        bool closeAfter) {
    auto c = m_impl->NewestConnection(sessionNumber);
    if (!c)
        return false;
    std::string body;
    for (const std::string& line : lines)
        body += line + "\n";
    Bytes wire = SealMessage(c->key, c->iv, body);
    for (const std::string& line : lines)
        m_impl->Log("connection " + std::to_string(c->id) + ": message " + Shorten(line));
    return SendRaw(sessionNumber, std::string(wire.begin(), wire.end()), closeAfter);
}

bool Service::SendRepeatedLine(const std::string& sessionNumber, const std::string& line,
                               size_t count) {
    auto c = m_impl->NewestConnection(sessionNumber);
    if (!c)
        return false;
    std::string body;
    body.reserve((line.size() + 1) * count);
    for (size_t i = 0; i < count; ++i)
        body.append(line).push_back('\n');
    Bytes wire = SealMessage(c->key, c->iv, body);
    m_impl->Log("connection " + std::to_string(c->id) + ": message of " + std::to_string(count) +
                " lines " + Shorten(line) + ", " + std::to_string(wire.size()) + " bytes");
    return SendRaw(sessionNumber, std::string(wire.begin(), wire.end()));
}

bool Service::SendRaw(const std::string& sessionNumber, const std::string& bytes, bool closeAfter) {
    auto c = m_impl->NewestConnection(sessionNumber);
    if (!c)
        return false;
    std::lock_guard<std::mutex> lock(c->sendMutex);
    if (c->fd < 0)
        return false;
    bool sent = SendAll(c->fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (closeAfter) {
        ::shutdown(c->fd, SHUT_WR);
        m_impl->Log("connection " + std::to_string(c->id) + ": closing after the message");
    }
    return sent;
}

bool Service::ReplacePlayers(const std::string& playersText, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (!m_impl->store.Load(playersText, error))
            return false;
    }
    m_impl->Log("players replaced");
    m_impl->WriteStateFile();
    return true;
}

void Service::CloseConnections() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        open = m_impl->connections;
    }
    for (auto& c : open) {
        std::lock_guard<std::mutex> lock(c->sendMutex);
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    m_impl->Log("closed every connection");
}

void Service::ForgetSession(const std::string& sessionNumber) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->sessions.find(sessionNumber);
    if (it != m_impl->sessions.end())
        it->second.hasKeys = false;
}

std::vector<HandshakeRecord> Service::Handshakes() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->handshakes;
}

std::vector<MessageRecord> Service::Messages() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->messages;
}

std::vector<RequestRecord> Service::Requests() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->requests;
}

std::vector<std::string> Service::LogLines() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return std::vector<std::string>(m_impl->logLines.begin(), m_impl->logLines.end());
}

bool Service::GetPlayer(const std::string& key, Player& player) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const Player* found = m_impl->store.Find(key);
    if (found)
        player = *found;
    return found != nullptr;
}

std::string Service::DescribePlayers() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::string text;
    for (const std::string& key : m_impl->store.Keys())
        text += PlayerStore::Describe(*m_impl->store.Find(key));
    return text;
}

int Service::OpenConnections() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    int open = 0;
    for (const auto& c : m_impl->connections)
        open += c->done ? 0 : 1;
    return open;
}

int Service::AcceptedConnections() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->acceptedConnections;
}

void Service::ClearRecords() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->handshakes.clear();
    m_impl->messages.clear();
    m_impl->requests.clear();
    m_impl->logLines.clear();
}

bool Service::WaitFor(const std::function<bool()>& done, int timeoutMs) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= until)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace halvaron_service

// The local service driven by a small client built here from OpenSSL and zlib alone, so that the
// service is proven before the library meets it.
#include "HalvaronService.h"
#include "ServiceTokens.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using halvaron_service::Options;
using halvaron_service::Player;
using halvaron_service::Service;
using halvaron_service::Tokenize;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Subtracted from every byte of ciphertext, and of the key and IV in the handshake, before
// sending, and added back on receipt. The arithmetic wraps within a byte: 0x40 travels as 0x09 and
// 0x10 as 0xD9.
constexpr unsigned char kShift = 0x37;
// Control words travel lowest byte first, so this one arrives as FE CA 0D 60 and kRefused as ED AC
// EF 0D.
constexpr uint32_t kAccepted = 0x600DCAFEu;
constexpr uint32_t kRefused = 0x0DEFACEDu;

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Bytes Unhex(const std::string& hex) {
    Bytes out;
    // Stops when fewer than two digits are left, so an odd last digit is dropped: "ABC" gives the
    // single byte 0xAB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// What the library writes for an argument: quotes, with a quote as \" and a line feed as \n.
std::string Arg(const std::string& text) {
    // The leading space lets an argument be appended directly to the numbers or to another
    // argument: "0 77 0" + Arg("K") gives 0 77 0 "K".
    std::string out = " \"";
    for (char c : text) {
        if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out + "\"";
}

// One client is one session: a number, a key and an IV that outlive the socket. The order is
// Connect, then Handshake, then Ask. Because Close leaves the keys alone, a client can reconnect
// and present RepairText, while NewKeys makes the old session unusable and calls for FullText
// again.
class TinyClient {
public:
    explicit TinyClient(const std::string& session = "01234") : m_session(session) { NewKeys(); }
    ~TinyClient() { Close(); }

    // Any earlier socket is closed first, so reconnecting leaks nothing. After a refused
    // connection the descriptor is still held and is released by the next Close or by the
    // destructor.
    bool Connect(uint16_t port) {
        Close();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Replaces the byte values 0 and kShift by 1, so that neither the keys nor their shifted form
    // in the handshake text holds a zero byte: kShift - kShift would be 0, while 1 becomes 0xCA.
    // All 32 bytes of the IV are sent, although AES in CBC mode uses only the first 16.
    void NewKeys() {
        RAND_bytes(m_key, 32);
        RAND_bytes(m_iv, 32);
        for (int i = 0; i < 32; ++i) {
            if (m_key[i] == 0 || m_key[i] == kShift)
                m_key[i] = 1;
            if (m_iv[i] == 0 || m_iv[i] == kShift)
                m_iv[i] = 1;
        }
    }

    // The form digit, 32 key bytes, 32 IV bytes and a five-digit session number make 70 bytes,
    // well within the 214 that a 2048-bit key can take with OAEP and SHA-1.
    std::string FullText() const {
        std::string text = "0";
        for (int i = 0; i < 32; ++i)
            text.push_back(static_cast<char>(m_key[i] - kShift));
        for (int i = 0; i < 32; ++i)
            text.push_back(static_cast<char>(m_iv[i] - kShift));
        return text + m_session;
    }
    // Carries no keys: the service has to find them by the session number, so "00042" is sent as
    // "100042".
    std::string RepairText() const { return "1" + m_session; }

    // RSA-OAEP (SHA-1, MGF1-SHA1) under the given public key, as upper-case hex.
    static std::string Encrypt(const std::string& publicHex, const std::string& text) {
        Bytes der = Unhex(publicHex);
        // d2i_PUBKEY moves the pointer it is given past the key, so it gets a copy and not the
        // buffer's own address.
        const unsigned char* p = der.data();
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t size = 0;
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1());
        auto in = reinterpret_cast<const unsigned char*>(text.data());
        // With no output buffer the call only reports the largest possible size; the second call
        // writes the ciphertext and sets the size really used.
        EVP_PKEY_encrypt(ctx, nullptr, &size, in, text.size());
        Bytes out(size);
        EVP_PKEY_encrypt(ctx, out.data(), &size, in, text.size());
        out.resize(size);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return Hex(out);
    }

    bool SendBytes(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a connection closed by the service into an error return,
        // where SIGPIPE would end the whole test process. A partial send also counts as failure.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool SendBytes(const Bytes& bytes) {
        return SendBytes(std::string(bytes.begin(), bytes.end()));
    }

    // Handshake and the control word that answers it (0 when none came).
    uint32_t Handshake(const std::string& publicHex, const std::string& text) {
        // The hex digits go out as they are, with no length and no terminator: 512 characters for
        // a 2048-bit key.
        SendBytes(Encrypt(publicHex, text));
        Bytes word = Gather(20, 3000);
        if (word.size() < 4)
            return 0;
        // The top byte is cast before the shift because it would otherwise be a signed int, which
        // a value of 0x80 or more would overflow. FE CA 0D 60 gives 0x600DCAFE.
        return word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
    }

    // Builds a message from the inside out: a header byte with the plain or compressed body,
    // AES-256-CBC over both, then the shift on each byte. Open undoes these in reverse. A body of
    // 74 bytes goes plain under header 1, and one of 75 is compressed under header 2.
    Bytes Seal(const std::string& body) const {
        Bytes layer;
        if (body.size() < 75) {
            layer.push_back(1);
            layer.insert(layer.end(), body.begin(), body.end());
        } else {
            // compressBound gives room for the worst case; compress2 then lowers size to the real
            // length, and the layer is cut to that plus its header byte.
            uLongf size = compressBound(body.size());
            layer.resize(size + 1);
            layer[0] = 2;
            compress2(layer.data() + 1, &size,
                      reinterpret_cast<const Bytes::value_type*>(body.data()), body.size(), 9);
            layer.resize(size + 1);
        }
        // The padding adds between 1 and 16 bytes, a full block when the length is already a
        // multiple of 16, so 16 spare bytes are enough.
        Bytes out(layer.size() + 16);
        int n = 0, last = 0;
        // A new context starts from the same IV for each message, so a message can be opened
        // without those before it.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, m_key, m_iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, layer.data(), static_cast<int>(layer.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(n + last);
        for (unsigned char& b : out)
            b = static_cast<unsigned char>(b - kShift);
        return out;
    }

    // Opens one whole received message; false when it does not decrypt or decompress.
    bool Open(Bytes wire, std::string& body, unsigned char* header = nullptr) const {
        // The parameter is a copy, so the shift can be undone in place and the caller may open the
        // same bytes again.
        for (unsigned char& b : wire)
            b = static_cast<unsigned char>(b + kShift);
        Bytes plain(wire.size() + 16);
        int n = 0, last = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, m_key, m_iv);
        // A length that is no multiple of 16, or wrong padding, makes the final step fail. This is
        // how a piece of a split answer is normally told from a whole one.
        bool ok = EVP_DecryptUpdate(ctx, plain.data(), &n, wire.data(),
                                    static_cast<int>(wire.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // An empty plaintext has not even the header byte that is read next.
        if (!ok || n + last < 1)
            return false;
        plain.resize(n + last);
        if (header)
            *header = plain[0];
        if (plain[0] == 1) {
            body.assign(plain.begin() + 1, plain.end());
            return true;
        }
        // Every header other than 1 is treated as compressed. The room of 64 MiB is a ceiling: a
        // larger body makes uncompress fail, and Open returns false.
        uLongf size = 64 * 1024 * 1024;
        Bytes out(size);
        if (uncompress(out.data(), &size, plain.data() + 1, plain.size() - 1) != Z_OK)
            return false;
        body.assign(out.begin(), out.begin() + size);
        return true;
    }

    // Bytes until gapMs pass without more (after the first byte), or timeoutMs in all.
    Bytes Gather(int gapMs, int timeoutMs, bool* closed = nullptr) {
        Bytes out;
        Clock::time_point start = Clock::now();
        if (closed)
            *closed = false;
        while (true) {
            int waited = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
            // The total time limits only the wait for the first byte. After that each further
            // piece has gapMs to arrive, however long the whole takes.
            int wait = out.empty() ? std::max(0, timeoutMs - waited) : gapMs;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0)
                return out;
            unsigned char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // An orderly close and a receive error both end here and are both reported as closed.
            // A close that comes later than gapMs after the last byte goes unseen, so tests that
            // look for it pass a longer gap.
            if (n <= 0) {
                if (closed)
                    *closed = true;
                return out;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
    }

    // The lines of the next answer message.
    std::vector<std::string> Answer(int timeoutMs) {
        std::string body;
        std::vector<std::string> lines;
        // Messages carry no length, so 20 ms of silence marks the end of one. Two messages
        // arriving closer together would be taken as a single one.
        Bytes wire = Gather(20, timeoutMs);
        // A timeout and an unreadable message both give an empty list, so an empty result alone
        // does not tell which it was.
        if (wire.empty() || !Open(wire, body))
            return lines;
        std::string line;
        for (char c : body) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        // Keeps a last line that has no line feed.
        if (!line.empty())
            lines.push_back(line);
        return lines;
    }

    // Sends one batch (lines and the end byte) and returns the answer lines.
    std::vector<std::string> Ask(const std::vector<std::string>& lines, int timeoutMs = 3000) {
        std::string body;
        // Each line gets its line feed and one zero byte closes the batch: {"0 3 2"} becomes seven
        // bytes, the five characters, a line feed and the zero.
        for (const auto& line : lines)
            body += line + "\n";
        body.push_back('\0');
        SendBytes(Seal(body));
        return Answer(timeoutMs);
    }

    // Connects with a full handshake and logs on with the key; the log-on answer's tokens.
    std::vector<std::string> LogOn(const Service& service, const std::string& key) {
        // Each failure returns an empty list. Tests read the result with at(3), which throws on
        // it, so a failed log-on cannot pass unnoticed.
        if (!Connect(service.Port()))
            return {};
        if (Handshake(service.PublicKeyHex(), FullText()) != kAccepted)
            return {};
        // 77 is the request's own number, which the service repeats in its answer. For KEY-LINKED
        // the tokens are 0 77 0 1 1001 7 42, with the result at index 3.
        std::vector<std::string> answer = Ask({"0 77 0" + Arg(key)});
        return answer.size() == 1 ? Tokenize(answer[0]) : std::vector<std::string>();
    }

    int Fd() const { return m_fd; }
    const unsigned char* Key() const { return m_key; }
    const unsigned char* Iv() const { return m_iv; }

private:
    std::string m_session;
    int m_fd = -1;
    unsigned char m_key[32];
    unsigned char m_iv[32];
};

// Each test gets a running service with default options from SetUp. A test that needs others calls
// StartWith again, which replaces that service, its port and its records.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { StartWith(Options()); }

    void StartWith(Options options) {
        // The old service is destroyed before the new one is made. The port and log of the given
        // options are overwritten below, so a test that wants to see the log has to build its own
        // service.
        m_service.reset();
        options.port = 0;
        options.log = [](const std::string&) {};
        m_service.reset(new Service(options));
        std::string error;
        ASSERT_TRUE(m_service->Start(&error)) << error;
    }

    Service& S() { return *m_service; }
    std::unique_ptr<Service> m_service;
};

using Tokens = std::vector<std::string>;

// The table fixes the fine points of splitting. Quotes may open inside a token, so ab"c d"ef is
// one token, and an empty pair of quotes gives none. Backslash sequences count only within quotes,
// and an unknown one such as \x stays as written. A tab separates tokens but a carriage return
// does not, and a missing closing quote ends with the line.
TEST(ServiceTokens, SplitsAsTheLibraryReads) {
    struct Case {
        std::string line;
        Tokens tokens;
    } cases[] = {
        {"1 42 2 \"a b\"", {"1", "42", "2", "a b"}},
        {"x  y\n", {"x", "y"}},
        {"x\ty", {"x", "y"}},
        {"a \"\" b", {"a", "b"}},
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"\"one\\ntwo\"", {"one\ntwo"}},
        {"ab\"c d\"ef", {"abc def"}},
        {"\"open", {"open"}},
        {"\"abc\\", {"abc\\"}},
        {"a\\nb", {"a\\nb"}},
        {"\"a\\xb\"", {"a\\xb"}},
        {"cr\r", {"cr\r"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tokenize(c.line), c.tokens) << c.line;
}

// Two texts are the hard ones: a backslash followed by the letter n must not come back as a line
// feed, and a backslash at the end must not swallow the closing quote.
TEST(ServiceTokens, QuoteReadsBackEveryText) {
    const std::string texts[] = {"plain",       "two words", "a \"quote\"", "line\nfeed",
                                 "back\\slash", "\\n",       "\\\"",        "end\\",
                                 "\ttab",       "cr\r",      "\"\n\\"};
    for (const std::string& text : texts) {
        // The two numbers in front also prove that the text stays a single token, the third of
        // exactly three.
        EXPECT_EQ(Tokenize("1 2 " + halvaron_service::Quote(text)), (Tokens{"1", "2", text}))
            << text;
    }
}

TEST(ServicePlayers, LoadsTheShippedFileAndReportsFaultyLines) {
    halvaron_service::PlayerStore store;
    std::string error;
    ASSERT_TRUE(store.Load(halvaron_service::DefaultPlayersText(), &error)) << error;
    const Player* many = store.Find("KEY-200-ACHIEVEMENTS");
    ASSERT_NE(many, nullptr);
    int achievements = 0;
    for (const auto& s : many->stats)
        achievements += s.type == 4 ? 1 : 0;
    EXPECT_GE(achievements, 200);

    // One fault each, in order: a missing field, a comma in a name, a value before any player, a
    // value for an undefined statistic, a repeated player, an unknown word, a value that is no
    // number, and a repeated statistic number.
    const char* faulty[] = {"stat 1 WINS 0 1\n",
                            "stat 1 BAD,NAME 0 1 0\n",
                            "value 1 2\n",
                            "player K 1 2\nvalue 9 1\n",
                            "player K 1 2 -1\nplayer K 1 2 -1\n",
                            "whatever\n",
                            "stat 1 A 0 1 x\n",
                            "stat 1 A 0 1 0\nstat 1 B 0 1 0\n"};
    for (const char* text : faulty) {
        EXPECT_FALSE(store.Load(text, &error)) << text;
        EXPECT_NE(error.find("line"), std::string::npos);
    }
    // All eight failed loads ran on the store filled at the top, so finding this player shows that
    // a load replaces the data only when it succeeds.
    EXPECT_NE(store.Find("KEY-LINKED"), nullptr) << "a failed load keeps the data";
}

TEST(ServicePlayers, FloatsTravelAsShortRoundTrippingText) {
    EXPECT_EQ(halvaron_service::FormatFloat(12.0f), "12");
    EXPECT_EQ(halvaron_service::FormatFloat(0.5f), "0.5");
    EXPECT_EQ(halvaron_service::FormatFloat(1500.5f), "1500.5");
    EXPECT_EQ(std::strtof(halvaron_service::FormatFloat(0.1f).c_str(), nullptr), 0.1f);
    // 16777217 is 2^24 + 1, which no float holds; the literal is already 16777216, and the text
    // has to read back as that same value.
    EXPECT_EQ(std::strtof(halvaron_service::FormatFloat(16777217.0f).c_str(), nullptr),
              16777217.0f);
}

TEST_F(ServiceTest, DevelopmentKeyIsTheCommittedPair) {
    std::string hex = S().PublicKeyHex();
    // 588 digits are 294 bytes, the encoded size of a 2048-bit RSA public key with the usual
    // exponent.
    EXPECT_EQ(hex.size(), 588u);
    EXPECT_EQ(hex, halvaron_service::DevelopmentPublicKeyHex());
}

TEST_F(ServiceTest, FullHandshakeIsDecryptedAndRecorded) {
    TinyClient client("04711");
    ASSERT_TRUE(client.Connect(S().Port()));
    EXPECT_EQ(client.Handshake(S().PublicKeyHex(), client.FullText()), kAccepted);
    auto handshakes = S().Handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    const auto& h = handshakes[0];
    EXPECT_EQ(h.form, '0');
    EXPECT_TRUE(h.accepted);
    EXPECT_EQ(h.hexLength, 512u);
    EXPECT_EQ(h.hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(h.sessionNumber, "04711");
    EXPECT_EQ(h.text, client.FullText());
    // The recorded key and IV equal the client's unshifted bytes, so the service has added the
    // shift back after decrypting.
    EXPECT_EQ(0, std::memcmp(h.key, client.Key(), 32));
    EXPECT_EQ(0, std::memcmp(h.iv, client.Iv(), 32));
}

// The answer repeats the request's three numbers, then gives the result, two values and the linked
// account, with -1 for none. An unknown key is answered too, with result 0, rather than met with
// silence or a close.
TEST_F(ServiceTest, LogOnAnswersByKey) {
    struct Case {
        std::string key;
        Tokens answer;
    } cases[] = {
        {"KEY-LINKED", {"0", "77", "0", "1", "1001", "7", "42"}},
        {"KEY-UNLINKED", {"0", "77", "0", "1", "1002", "3", "-1"}},
        {"KEY-BANNED", {"0", "77", "0", "2", "1006", "0", "-1"}},
        {"NO-SUCH-KEY", {"0", "77", "0", "0", "0", "0", "-1"}},
    };
    for (const Case& c : cases) {
        TinyClient client;
        EXPECT_EQ(client.LogOn(S(), c.key), c.answer) << c.key;
    }
}

TEST_F(ServiceTest, StatisticsAreListedStoredAndKept) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    auto answer = client.Ask({"1 5 0"});
    ASSERT_EQ(answer.size(), 1u);
    Tokens tokens = Tokenize(answer[0]);
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(Tokens(tokens.begin(), tokens.begin() + 3), (Tokens{"1", "5", "2"}));
    // Searching backwards from position 0 is a test for a prefix, so only the first five records
    // are compared. A record ends with a semicolon; its first field is the number a store refers
    // to and its last is the value.
    EXPECT_EQ(tokens[3].rfind("1,WINS,0,1,12;2,LOSSES,0,1,3;3,FEET_TRAVELED,0,2,1500.5;"
                              "4,AVERAGE_SPEED,0,3,4.25;5,ACH_WIN_ONE_GAME_STAT,1,4,1;",
                              0),
              0u)
        << tokens[3];

    EXPECT_EQ(client.Ask({"1 6 1" + Arg("1,13;4,3.5;")}), (Tokens{"1 6 1 1"}));
    // Statistic 999 does not exist, so the whole store fails: WINS keeps 13 from the store before
    // and does not become 99.
    EXPECT_EQ(client.Ask({"1 7 1" + Arg("1,99;999,1;")}), (Tokens{"1 7 1 0"}));
    EXPECT_EQ(client.Ask({"1 8 1" + Arg("1;")}), (Tokens{"1 8 1 0"}));
    Player player;
    ASSERT_TRUE(S().GetPlayer("KEY-LINKED", player));
    EXPECT_EQ(player.stats[0].value, 13.0f) << "a failed store changes nothing";
    EXPECT_EQ(player.stats[3].value, 3.5f);
    // Refused texts are recorded as well, so this list shows what arrived and not what was
    // applied.
    EXPECT_EQ(player.storeTexts, (Tokens{"1,13;4,3.5;", "1,99;999,1;", "1;"}));
}

TEST_F(ServiceTest, TwoHundredAchievementsArriveWholeAndCompressed) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-200-ACHIEVEMENTS").at(3), "1");
    // Sent by hand and not through Ask, because the header and the size on the wire are needed
    // below and Ask gives back only the lines.
    client.SendBytes(client.Seal(std::string("1 9 0\n") + '\0'));
    Bytes wire = client.Gather(20, 3000);
    std::string body;
    unsigned char header = 0;
    ASSERT_TRUE(client.Open(wire, body, &header));
    EXPECT_EQ(header, 2);
    EXPECT_GT(body.size(), 4 * wire.size()) << "compresses beyond four to one";
    Tokens tokens = Tokenize(body);
    ASSERT_EQ(tokens.size(), 4u);
    size_t records = 0;
    for (char c : tokens[3])
        records += c == ';' ? 1 : 0;
    // Each record ends with a semicolon, so counting them counts records: 7 common statistics and
    // 200 generated ones.
    EXPECT_EQ(records, 207u);
    EXPECT_NE(tokens[3].find("1199,ACH_GEN_200_STAT,10,4,10;"), std::string::npos);
}

TEST_F(ServiceTest, LinkAndInGameNamesAreRecordedIntact) {
    TinyClient client;
    const std::string hostile = "Bob \"the\"\nBuilder";
    // A name before the log-on is kept for the player who logs on next.
    ASSERT_TRUE(client.Connect(S().Port()));
    ASSERT_EQ(client.Handshake(S().PublicKeyHex(), client.FullText()), kAccepted);
    // Two requests but one answer line: setting an in-game name is never answered here, only the
    // log-on is.
    EXPECT_EQ(client.Ask({"0 1 0" + Arg("KEY-UNLINKED"), "2 2 1" + Arg("Early")}).size(), 1u);
    EXPECT_EQ(client.Ask({"2 3 0" + Arg("demo-account") + Arg("wrong"), "2 4 1" + Arg(hostile)}),
              (Tokens{"2 3 0 0"}));
    EXPECT_EQ(client.Ask({"2 5 0" + Arg("demo-account") + Arg("demo-password")}),
              (Tokens{"2 5 0 1"}));
    Player player;
    ASSERT_TRUE(S().GetPlayer("KEY-UNLINKED", player));
    EXPECT_EQ(player.linkedAccount, 42);
    EXPECT_EQ(player.ingameNames, (Tokens{"Early", hostile}));
    auto requests = S().Requests();
    // The order received is log-on, "Early", the failed link, then the name with the line feed at
    // index 3. Had that line feed split the request, the tokens there would differ.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[3].tokens, (Tokens{"2", "4", "1", hostile})) << "one request, not two";
}

TEST_F(ServiceTest, RequestsWithoutLogOnGetTheDisconnectLine) {
    TinyClient client;
    ASSERT_TRUE(client.Connect(S().Port()));
    ASSERT_EQ(client.Handshake(S().PublicKeyHex(), client.FullText()), kAccepted);
    // The refusal is a disconnect line that carries number 3 of the refused request. It does not
    // stop the batch: the second line, which needs no log-on, still gets its answer.
    EXPECT_EQ(client.Ask({"1 3 0", "0 4 2"}), (Tokens{"0 3 3 1 \"not logged on\"", "0 4 2"}));
}

TEST_F(ServiceTest, BackToBackMessagesAreReadApartWithTheirSizes) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // Drops the log-on's message from the records, so that the three below are counted from index
    // 0.
    S().ClearRecords();
    // Bodies of 10, 14 and 15 bytes take 16, 16 and 32 bytes on the wire; sent as one piece.
    Bytes all;
    // The header byte counts too: 10 + 1 and 14 + 1 bytes fit one block of 16, while 15 + 1 fills
    // it exactly and padding adds a second block.
    for (const std::string body : {"0 1 3 \"0\"\n", "0 12345 3 \"0\"\n", "0 123456 3 \"0\"\n"}) {
        Bytes one = client.Seal(body);
        all.insert(all.end(), one.begin(), one.end());
    }
    client.SendBytes(all);
    ASSERT_TRUE(Service::WaitFor([&] { return S().Messages().size() == 3; }, 2000));
    auto messages = S().Messages();
    EXPECT_EQ(messages[0].wireSize, 16u);
    EXPECT_EQ(messages[1].wireSize, 16u);
    EXPECT_EQ(messages[2].wireSize, 32u);
    EXPECT_EQ(messages[2].body, "0 123456 3 \"0\"\n");
    EXPECT_EQ(messages[0].header, 1);

    std::string big(200, 'x');
    // More than 75 bytes, so Seal compresses it, which the recorded header 2 confirms.
    client.SendBytes(client.Seal("2 1 1" + Arg(big) + "\n" + std::string(1, '\0')));
    ASSERT_TRUE(Service::WaitFor([&] { return S().Messages().size() == 4; }, 2000));
    EXPECT_EQ(S().Messages()[3].header, 2);
    // The message is recorded before its request is handled: wait for the name itself.
    Player player;
    ASSERT_TRUE(Service::WaitFor(
        [&] { return S().GetPlayer("KEY-LINKED", player) && !player.ingameNames.empty(); }, 2000));
    EXPECT_EQ(player.ingameNames.back(), big);
}

TEST_F(ServiceTest, BytesThatFormNoMessageAreDroppedAndTheConnectionGoesOn) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // 20 is no multiple of the 16-byte block, so these bytes cannot be a whole message.
    client.SendBytes(std::string(20, 'z'));
    ASSERT_TRUE(Service::WaitFor(
        [&] {
            auto messages = S().Messages();
            return !messages.empty() && messages.back().dropped;
        },
        3000));
    EXPECT_EQ(S().Messages().back().wireSize, 20u);
    // Asked only after the drop has been recorded, so the stray bytes and this message are not in
    // the buffer together.
    EXPECT_EQ(client.Ask({"0 3 2"}), (Tokens{"0 3 2"}));
}

TEST_F(ServiceTest, RepairFormKeepsTheSessionKeys) {
    TinyClient client("00042");
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // Closed without a final disconnect, so the service keeps the session and its keys for the
    // repair.
    client.Close();
    ASSERT_TRUE(client.Connect(S().Port()));
    EXPECT_EQ(client.Handshake(S().PublicKeyHex(), client.RepairText()), kAccepted);
    EXPECT_EQ(client.Ask({"0 8 2"}), (Tokens{"0 8 2"}));
    // Four tokens are the statistics answer. A session that had lost its player would get the
    // disconnect line instead, which splits into five.
    EXPECT_EQ(Tokenize(client.Ask({"1 9 0"}).at(0)).size(), 4u) << "still logged on";
    auto handshakes = S().Handshakes();
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(handshakes[1].form, '1');
    EXPECT_EQ(handshakes[1].text, "100042");

    TinyClient stranger("99999");
    ASSERT_TRUE(stranger.Connect(S().Port()));
    // The handshake itself is readable; it is refused because no session 99999 exists.
    EXPECT_EQ(stranger.Handshake(S().PublicKeyHex(), stranger.RepairText()), kRefused);
}

TEST_F(ServiceTest, RefusalKnobRefusesThenTheFullFormIsAccepted) {
    TinyClient client("00043");
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    client.Close();
    // Covers the next handshake only. The second repair below is refused for another reason, the
    // session having been dropped with the first refusal, so only the full form with new keys
    // helps.
    S().RefuseNextHandshakes(1);
    ASSERT_TRUE(client.Connect(S().Port()));
    EXPECT_EQ(client.Handshake(S().PublicKeyHex(), client.RepairText()), kRefused);
    client.Close();
    ASSERT_TRUE(client.Connect(S().Port()));
    EXPECT_EQ(client.Handshake(S().PublicKeyHex(), client.RepairText()), kRefused)
        << "the refused session's keys are gone";
    client.Close();
    client.NewKeys();
    ASSERT_TRUE(client.Connect(S().Port()));
    EXPECT_EQ(client.Handshake(S().PublicKeyHex(), client.FullText()), kAccepted);
    EXPECT_EQ(client.Ask({"0 5 0" + Arg("KEY-LINKED")}).size(), 1u);
}

TEST_F(ServiceTest, UnreadableHandshakesAreRefused) {
    // In order: the right length but not decryptable, too short, a full form with 11 characters
    // where 70 are needed, and a form digit that is neither 0 nor 1.
    const std::string bad[] = {std::string(512, 'A'), std::string(100, '0'),
                               TinyClient::Encrypt(S().PublicKeyHex(), "0short12345"),
                               TinyClient::Encrypt(S().PublicKeyHex(), "2abcde")};
    for (const std::string& hex : bad) {
        TinyClient client;
        ASSERT_TRUE(client.Connect(S().Port()));
        client.SendBytes(hex);
        Bytes word = client.Gather(20, 3000);
        // The bytes are kRefused, lowest first. An unreadable handshake gets this word and not
        // just a closed connection.
        EXPECT_EQ(word, (Bytes{0xED, 0xAC, 0xEF, 0x0D}));
    }
    for (const auto& h : S().Handshakes())
        EXPECT_FALSE(h.accepted);
}

TEST_F(ServiceTest, SplitAnswerArrivesInTwoPiecesMoreThan20msApart) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // The 60 ms between the pieces exceed the 20 ms gap of Gather, so each call below returns
    // exactly one piece.
    S().SplitNextAnswers(1, 60);
    client.SendBytes(client.Seal(std::string("1 2 0\n") + '\0'));
    Bytes first = client.Gather(20, 3000);
    Bytes second = client.Gather(20, 3000);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    std::string body;
    EXPECT_FALSE(client.Open(first, body));
    EXPECT_FALSE(client.Open(second, body));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_TRUE(client.Open(first, body)) << "the two pieces make the whole answer";
    EXPECT_EQ(client.Ask({"0 3 2"}), (Tokens{"0 3 2"})) << "one answer only";
}

TEST_F(ServiceTest, AnswersCanGoOnePerMessage) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // With 80 ms between messages, Answer, which ends after 20 ms of silence, reads them one at a
    // time. The value -1 below restores one message for the whole batch.
    S().SendAnswersSeparately(80);
    client.SendBytes(client.Seal(std::string("0 2 2\n0 3 2\n") + '\0'));
    EXPECT_EQ(client.Answer(3000), (Tokens{"0 2 2"}));
    EXPECT_EQ(client.Answer(3000), (Tokens{"0 3 2"}));
    S().SendAnswersSeparately(-1);
    EXPECT_EQ(client.Ask({"0 4 2", "0 5 2"}), (Tokens{"0 4 2", "0 5 2"}));
}

TEST_F(ServiceTest, ControlWordCanBeDelayed) {
    S().SetHandshakeDelay(200);
    TinyClient client;
    ASSERT_TRUE(client.Connect(S().Port()));
    client.SendBytes(TinyClient::Encrypt(S().PublicKeyHex(), client.FullText()));
    // Nothing may come within 120 ms of a delay of 200 ms; the next call then receives the word.
    EXPECT_TRUE(client.Gather(20, 120).empty());
    EXPECT_EQ(client.Gather(20, 3000), (Bytes{0xFE, 0xCA, 0x0D, 0x60}));
}

TEST_F(ServiceTest, CloseAfterAnswerSendsTheAnswerThenCloses) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    S().CloseAfterNextAnswers(1);
    client.SendBytes(client.Seal(std::string("0 2 2\n") + '\0'));
    bool closed = false;
    // The gap of 500 ms keeps Gather waiting after the answer long enough to see the close that
    // follows it.
    Bytes wire = client.Gather(500, 3000, &closed);
    std::string body;
    EXPECT_TRUE(closed);
    ASSERT_TRUE(client.Open(wire, body));
    EXPECT_EQ(body, "0 2 2\n");
}

TEST_F(ServiceTest, UnansweredKindAndDelayedAnswers) {
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // The arguments are the first and third number of the request and how many to leave
    // unanswered. One "0 2" request stays silent, and the next is answered again.
    S().LeaveUnanswered(0, 2, 1);
    EXPECT_TRUE(client.Ask({"0 2 2"}, 300).empty());
    EXPECT_EQ(client.Ask({"0 3 2"}), (Tokens{"0 3 2"}));
    // Without a count the rule holds until it is cleared, as the two silent stores below show. In
    // the mixed batch only the other request is answered. A count of 0 clears it.
    S().LeaveUnanswered(1, 1);
    EXPECT_EQ(client.Ask({"1 4 1" + Arg("1,2;"), "0 5 2"}), (Tokens{"0 5 2"}));
    EXPECT_EQ(client.Ask({"1 4 1" + Arg("1,2;")}, 300), Tokens{});
    S().LeaveUnanswered(1, 1, 0);
    EXPECT_EQ(client.Ask({"1 6 1" + Arg("1,2;")}), (Tokens{"1 6 1 1"}));

    S().SetAnswerDelay(150);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(client.Ask({"0 7 2"}), (Tokens{"0 7 2"}));
    // Only the lower bound is checked, since a busy machine can always add time.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(ServiceTest, PauseRefusesConnectionsForAWhile) {
    S().Pause(400);
    // The pause need not have taken effect when Pause returns, so the test first waits for a
    // refused connection and only then for an accepted one. Each probe closes its socket when it
    // goes out of scope.
    ASSERT_TRUE(Service::WaitFor(
        [&] {
            TinyClient probe;
            return !probe.Connect(S().Port());
        },
        1000));
    ASSERT_TRUE(Service::WaitFor(
        [&] {
            TinyClient probe;
            return probe.Connect(S().Port());
        },
        2000));
    TinyClient client;
    EXPECT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
}

TEST_F(ServiceTest, ListeningCanStartLate) {
    Options options;
    options.listenDelayMs = 300;
    StartWith(options);
    TinyClient client;
    // The port number is already known although nobody listens on it yet, so the connection is
    // refused.
    EXPECT_FALSE(client.Connect(S().Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
}

TEST_F(ServiceTest, FreshKeyPairServesHandshakes) {
    Options options;
    options.key = Options::Key::Fresh;
    StartWith(options);
    // The length 0x0122 is 290 bytes after a 4-byte head, 294 in all: a new key has the same size
    // as the development key. The log-on below encrypts with the key the service reports, so it
    // works with either.
    EXPECT_NE(S().PublicKeyHex().rfind("30820122", 0), std::string::npos);
    TinyClient client;
    EXPECT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
}

TEST_F(ServiceTest, PushedLinesReachTheSessionAndCanEndIt) {
    TinyClient client("00777");
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // Lines for a session that is not there are reported as false. In the second call the last
    // argument asks for the connection to be closed once the lines are sent.
    EXPECT_FALSE(S().SendLines("12345", {"0 1 3 0"}));
    ASSERT_TRUE(S().SendLines("00777", {"0 1 3 0 \"maintenance\""}, true));
    bool closed = false;
    Bytes wire = client.Gather(300, 3000, &closed);
    std::string body;
    ASSERT_TRUE(client.Open(wire, body));
    EXPECT_EQ(body, "0 1 3 0 \"maintenance\"\n");
    EXPECT_TRUE(closed);
}

TEST_F(ServiceTest, FinalDisconnectEndsTheSession) {
    TinyClient client("00888");
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    // The argument "1" makes the disconnect final. With "0", as in the test of back-to-back
    // messages, the session goes on.
    client.SendBytes(client.Seal(std::string("0 1 3 \"1\"\n") + '\0'));
    // The log-on and the disconnect make two requests. Waiting for the second ensures that it
    // arrived before the client closes its side.
    ASSERT_TRUE(Service::WaitFor([&] { return S().Requests().size() == 2; }, 2000));
    client.Close();
    ASSERT_TRUE(client.Connect(S().Port()));
    EXPECT_EQ(client.Handshake(S().PublicKeyHex(), client.RepairText()), kRefused);
}

TEST_F(ServiceTest, LogShowsNoKeyMaterial) {
    std::vector<std::string> lines;
    std::mutex mutex;
    Options options;
    options.log = [&](const std::string& line) {
        // The service may call this from its own threads while the test is running, hence the
        // lock.
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    m_service.reset();
    options.port = 0;
    // Built here and not through StartWith, which would replace the log function with one that
    // discards the lines.
    m_service.reset(new Service(options));
    ASSERT_TRUE(m_service->Start());
    TinyClient client;
    ASSERT_EQ(client.LogOn(S(), "KEY-LINKED").at(3), "1");
    EXPECT_EQ(client.Ask({"2 5 0" + Arg("demo-account") + Arg("demo-password")}).size(), 1u);
    // Stopping first lets the lines be read below without the lock, and no later line can reach
    // these local variables after the test returns.
    m_service->Stop();
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    EXPECT_EQ(all.find("KEY-LINKED"), std::string::npos) << all;
    EXPECT_EQ(all.find("demo-password"), std::string::npos) << all;
    // These two lines must be present, which shows that the log was captured and that the absences
    // above mean something.
    EXPECT_NE(all.find("full handshake, session 01234: accepted"), std::string::npos) << all;
    EXPECT_NE(all.find("answer 0 77 0 1 1001 7 42"), std::string::npos) << all;
    std::string keyHex = Hex(Bytes(client.Key(), client.Key() + 32));
    // The first 16 digits are 8 bytes of the key, so a shortened print of it would be found too.
    EXPECT_EQ(all.find(keyHex.substr(0, 16)), std::string::npos);
}

}  // namespace

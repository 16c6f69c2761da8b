// Requests to the service: a type, a random id, a subtype, its creation time and an ordered list
// of text arguments, written as one line of text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum ERequestType {
    REQUEST_TYPE_DAEMON = 0,
    REQUEST_TYPE_USERSTAT = 1,
    REQUEST_TYPE_USER = 2,
};

enum EDaemonRequest {
    DAEMON_REQUEST_AUTHENTICATE = 0,
    DAEMON_REQUEST_KEEPALIVE = 2,
    DAEMON_REQUEST_DISCONNECT = 3,
};

enum EUserStatRequest {
    USERSTAT_REQUEST_CURRENT_STATS = 0,
    USERSTAT_REQUEST_STORE_STATS = 1,
};

enum EUserRequest {
    USER_REQUEST_LINK_ACCOUNT = 0,
    USER_REQUEST_INGAME_NAME = 1,
};

enum ERequestPriority {
    REQUEST_PRIORITY_DEFERRED = 0,
    REQUEST_PRIORITY_NORMAL = 1,
    REQUEST_PRIORITY_URGENT = 2,
};

class IHalvaronRequest {
public:
    // Draws the id (two halves of rand() % 4095) and takes the creation time from GetTime.
    IHalvaronRequest();
    virtual ~IHalvaronRequest();

    virtual int GetType() = 0;
    // Asked of a queued request with a newer one: the request that is to stay queued.
    virtual IHalvaronRequest* Merge(IHalvaronRequest* other) = 0;
    // The head of the line: the type and the id.
    virtual std::string GetText();
    virtual int GetPriority() { return REQUEST_PRIORITY_NORMAL; }
    virtual bool ExpectsAnswer() = 0;

    uint32_t GetId() const { return m_nId; }
    double GetCreationTime() const { return m_dCreationTime; }
    // When the request was last sent; the creation time until then.
    double GetTransmitTime() const { return m_dTransmitTime; }
    void SetTransmitTime(double time) { m_dTransmitTime = time; }

    uint32_t m_nId;
    double m_dCreationTime;
    double m_dTransmitTime;
    // Sent, then queued again by the time-out pass: an answer to it still counts.
    bool m_bQueuedAgain = false;
};

class IHalvaronRequestArguments : public IHalvaronRequest {
public:
    IHalvaronRequestArguments();

    // The argument part of the line: each argument after a blank, in double quotes, written so
    // that a tokenizer of the service's rules reads back exactly the text.
    std::string GetText() override;

    virtual void AddArgument(const std::string& argument);
    virtual int Argc();
    // A copy of the argument at index i (0 <= i < Argc()); the empty text for any other index.
    virtual std::string Argv(int i);

    // other when it has the same type and equal arguments, else this.
    IHalvaronRequest* CompareArguments(IHalvaronRequest* other);

protected:
    std::vector<std::string> m_arguments;
};

// Session requests: authenticate, keep-alive, disconnect.
class CHalvaronDaemonRequest : public IHalvaronRequestArguments {
public:
    explicit CHalvaronDaemonRequest(int subtype);

    int GetType() override { return REQUEST_TYPE_DAEMON; }
    IHalvaronRequest* Merge(IHalvaronRequest* other) override;
    std::string GetText() override;
    int GetPriority() override { return REQUEST_PRIORITY_URGENT; }
    bool ExpectsAnswer() override;

    int m_nSubtype;
};

// Statistics requests: current statistics, store statistics.
class CHalvaronUserStatRequest : public IHalvaronRequestArguments {
public:
    explicit CHalvaronUserStatRequest(int subtype);

    int GetType() override { return REQUEST_TYPE_USERSTAT; }
    IHalvaronRequest* Merge(IHalvaronRequest* other) override;
    std::string GetText() override;
    int GetPriority() override;
    bool ExpectsAnswer() override { return true; }

    int m_nSubtype;
};

// Account requests: link account, in-game name.
class CHalvaronUserRequest : public IHalvaronRequestArguments {
public:
    explicit CHalvaronUserRequest(int subtype);

    int GetType() override { return REQUEST_TYPE_USER; }
    IHalvaronRequest* Merge(IHalvaronRequest* other) override;
    std::string GetText() override;
    int GetPriority() override;
    bool ExpectsAnswer() override { return m_nSubtype == USER_REQUEST_LINK_ACCOUNT; }

    int m_nSubtype;
};

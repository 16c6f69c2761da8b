// The user object: log-on, account link and in-game name for the game, and the dispatcher of
// every answer line that the service sends.
#pragma once

#include <atomic>
#include <string>

#include "EventManager.h"
#include "halvaron/IHalvaronUser.h"

class CTokenList;

class CHalvaronUser : public IHalvaronUser, public IEventListener {
public:
    CHalvaronUser();

    CHalvaronUser(const CHalvaronUser&) = delete;
    CHalvaronUser& operator=(const CHalvaronUser&) = delete;

    // IHalvaronUser, game thread.
    bool LogOn(const char* userKey) override;
    bool LinkAccount(const char* first, const char* second) override;
    bool IsLoggedOn() override;
    bool IsAccountLinked() override;
    bool SetIngameName(const char* name) override;

    // Connection events, game thread inside the event manager's dispatch.
    bool OnEvent(IEvent* event) override;

    // Queues an authenticate request with the stored key.
    bool Authenticate();
    // One answer line without its line feed, connection thread. True when it was handled.
    // A line that answers no request still sent and unanswered (`answered` false) gives the
    // game no result; lines without a result are handled all the same.
    bool OnPacket(const std::string& line, bool answered = true);

private:
    bool OnAccountAnswer(const CTokenList& tokens, bool answered);
    bool OnSessionAnswer(const CTokenList& tokens, bool answered);

    std::string m_userKey;
    std::string m_ingameName;
    std::atomic<bool> m_bLoggedOn;
    bool m_bStarted;
    std::atomic<bool> m_bAccountLinked;
};

extern CHalvaronUser g_HalvaronUser;

// The create function registered under "HalvaronUser001".
void* GetHalvaronUser();
// The request manager's answer-line handler: OnPacket of g_HalvaronUser.
bool HalvaronUserOnPacket(const std::string& line, bool answered);

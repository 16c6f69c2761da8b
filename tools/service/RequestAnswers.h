// What the local service answers to each request line, from its players and sessions.
#pragma once

#include "PlayerStore.h"

#include <map>
#include <string>
#include <vector>

namespace halvaron_service {

// A session, known by its number, from its full handshake on.
struct Session {
    unsigned char key[32] = {};
    unsigned char iv[32] = {};
    bool hasKeys = false;     // cleared by a refusal: a repair is then refused
    std::string playerKey;    // logged-on player, empty when none
    std::string pendingName;  // in-game name received before the log-on
};

struct Reply {
    long long type = -1;  // the request's kind, -1 when unreadable
    long long subtype = -1;
    bool answered = false;  // an answer line is to be sent
    std::string answer;
    bool changed = false;  // a player's data changed
    std::string note;      // for the log
};

// Answers one tokenised request line of a session and applies what it asks for. Log-on,
// keep-alive, statistics, store and link requests are answered; disconnects and in-game names
// are not. Statistics and link requests before a log-on get the disconnect line
// "0 id 3 1 "not logged on"". A final disconnect ends the session.
Reply AnswerRequest(PlayerStore& store, std::map<std::string, Session>& sessions,
                    const std::string& sessionNumber, const std::vector<std::string>& tokens);

}  // namespace halvaron_service

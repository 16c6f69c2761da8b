/*
 * Maps one tokenised request, "type id subtype arguments", to its answer line and applies its
 * effect to the player store and the session map. The session remembers who logged on, and
 * statistics, store and link requests act on that player. A name that arrives before the log-on
 * waits in the session until a log-on succeeds. Answers repeat the request's type and id, except
 * the "not logged on" line, whose type is 0.
 */
#include "RequestAnswers.h"

#include "ServiceTokens.h"

namespace halvaron_service {

Reply AnswerRequest(PlayerStore& store, std::map<std::string, Session>& sessions,
                    const std::string& sessionNumber, const std::vector<std::string>& tokens) {
    Reply reply;
    long long type = 0;
    long long id = 0;
    long long subtype = 0;
    // Returns before the session lookup, so a malformed line creates no session, and type and
    // subtype stay -1 in the reply.
    if (tokens.size() < 3 || !ParseInteger(tokens[0], type) || !ParseInteger(tokens[1], id) ||
        !ParseInteger(tokens[2], subtype) || id < 0 || id > 0xFFFFFFFFLL) {
        reply.note = "malformed request, not answered";
        return reply;
    }
    reply.type = type;
    reply.subtype = subtype;
    reply.answered = true;
    const std::vector<std::string> args(tokens.begin() + 3, tokens.end());
    const std::string head = std::to_string(type) + " " + std::to_string(id) + " ";
    // Creates an empty session when the number is unknown. The reference survives other insertions
    // into the map but not the erase in the disconnect branch.
    Session& session = sessions[sessionNumber];
    Player* player = session.playerKey.empty() ? nullptr : store.Find(session.playerKey);
    const std::string notLoggedOn = "0 " + std::to_string(id) + " 3 1 " + Quote("not logged on");

    if (type == 0 && subtype == 0) {
        Player* p = args.size() == 1 ? store.Find(args[0]) : nullptr;
        // Cleared before the result is known, so a failed log-on also ends the previous player's
        // log-on in this session.
        session.playerKey.clear();
        if (!p) {
            // Has as many fields as a successful answer, with result 0 and no linked account:
            // request id 7 gets "0 7 0 0 0 0 -1".
            reply.answer = head + "0 0 0 0 -1";
            return reply;
        }
        reply.answer = head + "0 " + std::to_string(p->logOnResult) + " " +
                       std::to_string(p->value1) + " " + std::to_string(p->value2) + " " +
                       std::to_string(p->linkedAccount);
        // Any other result is still sent, but the session stays logged off and a pending name is
        // kept for a later log-on.
        if (p->logOnResult == 1) {
            session.playerKey = p->key;
            if (!session.pendingName.empty()) {
                p->ingameNames.push_back(session.pendingName);
                session.pendingName.clear();
                reply.changed = true;
            }
        }
    } else if (type == 0 && subtype == 2) {
        reply.answer = head + "2";
    } else if (type == 0 && subtype == 3) {
        reply.answered = false;
        // Only the argument "1" ends the session; after any other disconnect it stays in the map
        // with its keys. session must not be used after the erase.
        if (args.size() == 1 && args[0] == "1") {
            sessions.erase(sessionNumber);
            reply.note = "final disconnect: session " + sessionNumber + " ended";
        }
    } else if (type == 1 && (subtype == 0 || subtype == 1)) {
        if (!player) {
            reply.answer = notLoggedOn;
        } else if (subtype == 0) {
            reply.answer = head + "2 " + Quote(PlayerStore::StatsList(*player));
        } else {
            bool stored = args.size() == 1 && PlayerStore::ApplyStore(*player, args[0]);
            // Recorded even when ApplyStore refused the list, so the history shows what was
            // received, not what took effect.
            if (args.size() == 1)
                player->storeTexts.push_back(args[0]);
            reply.answer = head + "1 " + (stored ? "1" : "0");
            reply.changed = true;
        }
    } else if (type == 2 && subtype == 0) {
        if (!player) {
            reply.answer = notLoggedOn;
        } else {
            const Account* account =
                args.size() == 2 ? store.FindAccount(args[0], args[1]) : nullptr;
            if (account) {
                player->linkedAccount = account->id;
                reply.changed = true;
            }
            reply.answer = head + "0 " + (account ? "1" : "0");
        }
    } else if (type == 2 && subtype == 1) {
        reply.answered = false;
        // Tokenize yields no token for an empty quoted string, so a missing argument counts as an
        // empty name.
        std::string name = args.empty() ? std::string() : args[0];
        if (player) {
            player->ingameNames.push_back(name);
            reply.changed = true;
        } else {
            session.pendingName = name;
        }
    } else {
        reply.answered = false;
        reply.note = "unsupported request kind " + std::to_string(type) + "/" +
                     std::to_string(subtype) + ", not answered";
    }
    return reply;
}

}  // namespace halvaron_service

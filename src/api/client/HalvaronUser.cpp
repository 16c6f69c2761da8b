/*
 * Queues the game's log-on, account-link and in-game-name requests and turns the service's answer
 * lines into flags and callback results. LogOn stores the key, queues an authenticate request and
 * joins the event manager; the true it returns says nothing about the outcome, which arrives later
 * as a line. OnPacket splits that line and picks a handler by its first number: statistics,
 * account or session. The connection thread sets the logged-on and linked flags while the game
 * thread reads them and clears them on a full disconnect, so both are atomic.
 */
#include "HalvaronUser.h"

#include <cstdio>
#include <cstdlib>

#include "Diagnostics.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronCallbacks.h"
#include "HalvaronConnectionManager.h"
#include "MemoryTracker.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronrequestmanager.h"
#include "halvaronuserstats.h"

namespace {

size_t TokenCount(const CTokenList& tokens) {
    return tokens.m_tokens.size();
}

// A token read as a number the way atoi reads it.
int TokenNumber(const CTokenList& tokens, size_t index) {
    // The index is not checked here: each caller compares TokenCount first.
    return std::atoi(tokens.m_tokens[index].c_str());
}

void PrintLine(const std::string& text) {
    std::printf("%s\n", text.c_str());
    // Flushed per line, so the text shows at once even where stdout is a pipe or a file.
    std::fflush(stdout);
}

CHalvaronRequestManager* Requests() {
    return CSingleton<CHalvaronRequestManager>::ms_pInstance;
}

void PushRequest(IHalvaronRequest* request) {
    Requests()->PushRequest(request);
}

}  // namespace

void* GetHalvaronUser() {
    // The cast must come before the type is lost in void*: the class has two bases, and a caller
    // that casts back to IHalvaronUser needs the address of exactly that part.
    return static_cast<IHalvaronUser*>(&g_HalvaronUser);
}

bool HalvaronUserOnPacket(const std::string& line, bool answered) {
    return g_HalvaronUser.OnPacket(line, answered);
}

CHalvaronUser::CHalvaronUser() : m_bLoggedOn(false), m_bStarted(false), m_bAccountLinked(false) {}

bool CHalvaronUser::LogOn(const char* userKey) {
    // One log-on per object: m_bStarted is never reset, so a second call fails and the listener is
    // added just once.
    if (m_bStarted || !userKey || Requests()->IsClosed()) {
        return false;
    }
    m_userKey = userKey;
    // Reads m_userKey, so the key has to be stored first. The stored copy also serves OnEvent,
    // which authenticates again without the game.
    Authenticate();
    m_bStarted = true;
    CSingleton<IEventManager>::ms_pInstance->AddListener(this);
    StartListening();
    return true;
}

bool CHalvaronUser::LinkAccount(const char* first, const char* second) {
    // Linking needs a log-on that the service has already confirmed; a queued one is not enough.
    if (!IsLoggedOn() || !first || !second || Requests()->IsClosed()) {
        return false;
    }
    SET_ALLOCATION_OWNER();
    CHalvaronUserRequest* request = new CHalvaronUserRequest(USER_REQUEST_LINK_ACCOUNT);
    request->AddArgument(first);
    request->AddArgument(second);
    PushRequest(request);
    return true;
}

bool CHalvaronUser::IsLoggedOn() {
    return m_bLoggedOn;
}

bool CHalvaronUser::IsAccountLinked() {
    return m_bAccountLinked;
}

bool CHalvaronUser::SetIngameName(const char* name) {
    if (!name || Requests()->IsClosed()) {
        return false;
    }
    // Compared with the name queued last, not with one the service confirmed: a name request
    // expects no answer. Repeating a name succeeds without a new request.
    if (m_ingameName == name) {
        return true;
    }
    SET_ALLOCATION_OWNER();
    CHalvaronUserRequest* request = new CHalvaronUserRequest(USER_REQUEST_INGAME_NAME);
    request->AddArgument(name);
    PushRequest(request);
    m_ingameName = name;
    return true;
}

bool CHalvaronUser::Authenticate() {
    SET_ALLOCATION_OWNER();
    CHalvaronDaemonRequest* request = new CHalvaronDaemonRequest(DAEMON_REQUEST_AUTHENTICATE);
    request->AddArgument(m_userKey);
    PushRequest(request);
    return true;
}

bool CHalvaronUser::OnEvent(IEvent* event) {
    if (!event || !event->GetName()) {
        return false;
    }
    const std::string name = event->GetName();
    if (name == "connected") {
        // The service refused to repair the session and a full handshake followed: it no
        // longer knows the player.
        if (event->GetBool("connected", false) && event->GetBool("connection_repaired", false)) {
            Authenticate();
        }
        return true;
    }
    if (name == "disconnect") {
        // A disconnect that is not full leaves both flags standing, so the game still counts as
        // logged on while the connection is away.
        if (event->GetBool("full", false)) {
            m_bLoggedOn = false;
            m_bAccountLinked = false;
        }
        return true;
    }
    return false;
}

bool CHalvaronUser::OnPacket(const std::string& line, bool answered) {
    CTokenList tokens;
    tokens.Tokenize(line);
    // Type, id and subtype are read from every line, so the handlers may use tokens 0 to 2
    // unchecked.
    if (TokenCount(tokens) < 3) {
        return false;
    }
    // Done before the dispatch: a stale or unsupported line still shows that the service is there.
    CSingleton<IHalvaronConnectionManager>::ms_pInstance->RefreshRepairDeadline();
    switch (TokenNumber(tokens, 0)) {
        case REQUEST_TYPE_USERSTAT:
            // Every statistics answer is a result: a list or a store's outcome.
            if (!answered) {
                return false;
            }
            // Gets the raw line, not the tokens: OnAnswer tokenizes it again itself.
            g_HalvaronUserStats.OnAnswer(line);
            return true;
        case REQUEST_TYPE_USER:
            return OnAccountAnswer(tokens, answered);
        default:
            return OnSessionAnswer(tokens, answered);
    }
}

// 2 id 0 result
bool CHalvaronUser::OnAccountAnswer(const CTokenList& tokens, bool answered) {
    // Other account answers count as handled and change nothing: "2 id 1" ends here.
    if (TokenNumber(tokens, 2) != USER_REQUEST_LINK_ACCOUNT) {
        return true;
    }
    if (TokenCount(tokens) != 4 || !answered) {
        return false;
    }
    const int result = TokenNumber(tokens, 3);
    // A result other than 1 leaves the flag as it was, but is still posted below.
    if (result == 1) {
        m_bAccountLinked = true;
    }
    // The flag is set before the result is posted: a callback that sees 1 finds it linked.
    SET_ALLOCATION_OWNER();
    LinkAccountResult_t* block = new LinkAccountResult_t;
    block->m_nResult = result;
    g_CallbackManager.Post(CALLBACK_LINK_ACCOUNT_RESULT, block);
    return true;
}

// 0 id 0 result value1 value2 linked | 0 id 2 | 0 id 3 code reason
bool CHalvaronUser::OnSessionAnswer(const CTokenList& tokens, bool answered) {
    const int subtype = TokenNumber(tokens, 2);
    switch (subtype) {
        case DAEMON_REQUEST_AUTHENTICATE: {
            // The block takes tokens 3, 4 and 5, so six tokens are the minimum. A shorter line is
            // printed, yet still counts as handled.
            if (TokenCount(tokens) < 6) {
                PrintLine("Unsupported user request : " + std::to_string(subtype));
                break;
            }
            // A stale log-on result neither reaches the game nor changes the flags.
            if (!answered) {
                return false;
            }
            SET_ALLOCATION_OWNER();
            AuthenticateResult_t* block = new AuthenticateResult_t;
            block->m_nResult = TokenNumber(tokens, 3);
            block->m_lValue1 = TokenNumber(tokens, 4);
            block->m_lValue2 = TokenNumber(tokens, 5);
            // "0 id 0 1 5 7 -1" logs the player on with values 5 and 7 and no linked account; any
            // other last number, 0 included, means linked. Both flags are set before the post, so
            // a callback already sees them.
            if (block->m_nResult == 1) {
                m_bLoggedOn = true;
                // Without the linked token the service said nothing about the account.
                if (TokenCount(tokens) >= 7) {
                    m_bAccountLinked = TokenNumber(tokens, 6) != -1;
                }
            }
            g_CallbackManager.Post(CALLBACK_AUTHENTICATE_RESULT, block);
            break;
        }
        case DAEMON_REQUEST_KEEPALIVE:
            CSingleton<IHalvaronConnectionManager>::ms_pInstance->RefreshRepairDeadline();
            break;
        case DAEMON_REQUEST_DISCONNECT:
            // A code of 0 carries a reason; a line of four tokens has none to show.
            if (TokenCount(tokens) >= 5 && TokenNumber(tokens, 3) == 0) {
                PrintLine("Disconnected ! Reason : " + tokens.m_tokens[4]);
            } else {
                PrintLine("Disconnected !");
            }
            // Only the log-on flag falls here; m_bAccountLinked keeps its value until a full
            // disconnect or a later answer changes it.
            m_bLoggedOn = false;
            break;
        default:
            PrintLine("Unsupported user request : " + std::to_string(subtype));
            break;
    }
    return true;
}

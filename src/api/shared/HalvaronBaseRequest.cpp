/*
 * Writes requests as lines of text and decides whether a newer request takes the place of a queued
 * one. A line is built in two parts: the base class gives type and id, the argument class the
 * quoted arguments, and each concrete class joins them around its subtype. Merge first checks that
 * both requests are of one kind and then, except for in-game names, that their arguments are
 * equal; returning the queued request itself means that the newer one does not replace it.
 */
#include "HalvaronBaseRequest.h"

#include <cstdlib>

#include "Diagnostics.h"
#include "HalvaronConnectionManager.h"

namespace {

// Appends the argument in double quotes so that the service's tokenizer gives back exactly its
// text as one token: inside quotes a double quote becomes \" and a line feed \n; a backslash is
// written outside the quotes (close, backslash, reopen), where it is an ordinary character, so
// that it can never start an escape. The line ends at a zero byte, so the text does too.
void AppendQuoted(std::string& line, const std::string& text) {
    // The text a"b\c becomes "a\"b"\"c" on the line. An empty text still leaves its pair of
    // quotes.
    line += '"';
    for (char c : text) {
        if (c == '\0') {
            break;
        }
        switch (c) {
            case '"':
                line += "\\\"";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\\':
                line += "\"\\\"";
                break;
            default:
                line += c;
                break;
        }
    }
    line += '"';
}

// The newer request cast to the queued one's class when both are of one type and subtype.
template <typename Request>
Request* SameKind(Request* self, IHalvaronRequest* other) {
    if (!other || other->GetType() != self->GetType()) {
        return nullptr;
    }
    // Each concrete class declares its own m_nSubtype, so the subtype can be read only after the
    // cast; the cast also checks the real class behind the type number.
    Request* request = dynamic_cast<Request*>(other);
    if (!request || request->m_nSubtype != self->m_nSubtype) {
        return nullptr;
    }
    return request;
}

}  // namespace

// ---- IHalvaronRequest
// ----------------------------------------------------------------------------

IHalvaronRequest::IHalvaronRequest() {
    // Each half lies between 0 and 4094, so the halves cannot overlap: high 1 and low 2 give
    // 65538.
    uint32_t high = static_cast<uint32_t>(rand() % 4095);
    uint32_t low = static_cast<uint32_t>(rand() % 4095);
    m_nId = (high << 16) | low;
    m_dCreationTime = GetTime();
    m_dTransmitTime = m_dCreationTime;
}

IHalvaronRequest::~IHalvaronRequest() {}

std::string IHalvaronRequest::GetText() {
    // A statistics request with id 65538 starts with "1 65538". No blank follows; whoever appends
    // a part brings its own.
    return ToString(GetType()) + " " + ToString(static_cast<unsigned int>(m_nId));
}

// ---- IHalvaronRequestArguments
// -------------------------------------------------------------------

IHalvaronRequestArguments::IHalvaronRequestArguments() {}

std::string IHalvaronRequestArguments::GetText() {
    std::string text;
    for (const std::string& argument : m_arguments) {
        // The blank goes before each argument, so a request without arguments adds nothing and its
        // line ends at the subtype.
        text += ' ';
        AppendQuoted(text, argument);
    }
    return text;
}

void IHalvaronRequestArguments::AddArgument(const std::string& argument) {
    m_arguments.push_back(argument);
}

int IHalvaronRequestArguments::Argc() {
    return static_cast<int>(m_arguments.size());
}

std::string IHalvaronRequestArguments::Argv(int i) {
    // clang-format off
    ASSERT(i < Argc( ));
    // clang-format on
    if (i < 0 || i >= Argc()) {
        return std::string();
    }
    return m_arguments[i];
}

IHalvaronRequest* IHalvaronRequestArguments::CompareArguments(IHalvaronRequest* other) {
    if (!other || other->GetType() != GetType()) {
        return this;
    }
    IHalvaronRequestArguments* request = dynamic_cast<IHalvaronRequestArguments*>(other);
    if (!request || request->Argc() != Argc()) {
        return this;
    }
    // Order counts: the arguments x, y differ from y, x. The counts are equal by now, so each
    // index is valid on both sides.
    for (int i = 0; i < Argc(); ++i) {
        if (Argv(i) != request->Argv(i)) {
            return this;
        }
    }
    // With equal arguments nothing is lost by keeping the newer request.
    return other;
}

// ---- CHalvaronDaemonRequest
// ----------------------------------------------------------------------

CHalvaronDaemonRequest::CHalvaronDaemonRequest(int subtype) : m_nSubtype(subtype) {}

IHalvaronRequest* CHalvaronDaemonRequest::Merge(IHalvaronRequest* other) {
    if (!SameKind(this, other)) {
        return this;
    }
    // Two authenticate requests merge only when they carry the same key.
    return CompareArguments(other);
}

std::string CHalvaronDaemonRequest::GetText() {
    // The qualified names call the two base versions directly; a plain GetText() would call this
    // method again without end. A keep-alive with id 65538 and no arguments reads "0 65538 2".
    return IHalvaronRequest::GetText() + " " + ToString(m_nSubtype) +
           IHalvaronRequestArguments::GetText();
}

bool CHalvaronDaemonRequest::ExpectsAnswer() {
    // A disconnect request, subtype 3, waits for no answer.
    return m_nSubtype == 0 || m_nSubtype == 1 || m_nSubtype == 2;
}

// ---- CHalvaronUserStatRequest
// --------------------------------------------------------------------

CHalvaronUserStatRequest::CHalvaronUserStatRequest(int subtype) : m_nSubtype(subtype) {}

IHalvaronRequest* CHalvaronUserStatRequest::Merge(IHalvaronRequest* other) {
    if (!SameKind(this, other)) {
        return this;
    }
    // Store requests with different text must not replace each other: StoreStats has already
    // cleared the changed marks of the values in them, so a dropped one would not be sent again.
    return CompareArguments(other);
}

std::string CHalvaronUserStatRequest::GetText() {
    return IHalvaronRequest::GetText() + " " + ToString(m_nSubtype) +
           IHalvaronRequestArguments::GetText();
}

int CHalvaronUserStatRequest::GetPriority() {
    if (m_nSubtype == USERSTAT_REQUEST_CURRENT_STATS ||
        m_nSubtype == USERSTAT_REQUEST_STORE_STATS) {
        return REQUEST_PRIORITY_URGENT;
    }
    return REQUEST_PRIORITY_NORMAL;
}

// ---- CHalvaronUserRequest
// ------------------------------------------------------------------------

CHalvaronUserRequest::CHalvaronUserRequest(int subtype) : m_nSubtype(subtype) {}

IHalvaronRequest* CHalvaronUserRequest::Merge(IHalvaronRequest* other) {
    if (!SameKind(this, other)) {
        return this;
    }
    // Only the last name matters, so the newer request wins whatever its argument: a queued "Ann"
    // gives way to "Bob".
    if (m_nSubtype == USER_REQUEST_INGAME_NAME) {
        return other;
    }
    return CompareArguments(other);
}

std::string CHalvaronUserRequest::GetText() {
    return IHalvaronRequest::GetText() + " " + ToString(m_nSubtype) +
           IHalvaronRequestArguments::GetText();
}

int CHalvaronUserRequest::GetPriority() {
    // The link request, whose result the game is told, gets the highest level, 2; the name, which
    // brings no result, gets the lowest, 0.
    if (m_nSubtype == USER_REQUEST_LINK_ACCOUNT) {
        return REQUEST_PRIORITY_URGENT;
    }
    if (m_nSubtype == USER_REQUEST_INGAME_NAME) {
        return REQUEST_PRIORITY_DEFERRED;
    }
    return REQUEST_PRIORITY_NORMAL;
}

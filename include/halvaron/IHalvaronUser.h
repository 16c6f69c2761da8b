// The player's session with the service, from CreateInterface("HalvaronUser001", ...).
// The order of the virtual operations is the binary interface: never reorder, insert or remove.
#pragma once

#define HALVARON_USER_INTERFACE_VERSION "HalvaronUser001"

class IHalvaronUser {
public:
    // Logs the player on with the user key. Accepted once per load of the library; the result
    // arrives as CALLBACK_AUTHENTICATE_RESULT. False when already called, or for a null key.
    virtual bool LogOn(const char* userKey) = 0;
    // Links the player's account; needs a log-on. The result arrives as
    // CALLBACK_LINK_ACCOUNT_RESULT. False when not logged on, or for a null text.
    virtual bool LinkAccount(const char* first, const char* second) = 0;
    virtual bool IsLoggedOn() = 0;
    virtual bool IsAccountLinked() = 0;
    // Sets the in-game name; it goes out with the next request that the game makes, and no
    // callback follows. False for a null name.
    virtual bool SetIngameName(const char* name) = 0;

protected:
    // The object belongs to the library: a game never deletes it.
    ~IHalvaronUser() = default;
};

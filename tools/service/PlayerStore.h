// The local service's data: players by key with their statistics, accounts for linking, and
// the values and names the game sent. Seeded from a players file (format in players.txt).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace halvaron_service {

struct Statistic {
    int id = 0;
    std::string name;
    float maxValue = 0.0f;
    int type = 0;
    float value = 0.0f;
};

struct Player {
    std::string key;
    int logOnResult = 1;  // first number of the authenticate answer; 1 logs on
    long value1 = 0;      // the two numbers the answer passes on to the game
    long value2 = 0;
    long linkedAccount = -1;  // -1: no account linked
    std::vector<Statistic> stats;
    std::vector<std::string> ingameNames;  // every name received, in order
    std::vector<std::string> storeTexts;   // every store list received, in order
};

struct Account {
    std::string name;
    std::string password;
    long id = 0;
};

class PlayerStore {
public:
    // Replaces the whole content with the players file's; false (content unchanged) with a
    // message naming the line on the first error.
    bool Load(const std::string& text, std::string* error);

    const Player* Find(const std::string& key) const;
    Player* Find(const std::string& key);
    const Account* FindAccount(const std::string& name, const std::string& password) const;
    std::vector<std::string> Keys() const;

    // The statistics list of an answer: "id,name,max,type,value;" per statistic.
    static std::string StatsList(const Player& player);
    // Applies a store list ("id,value;" per statistic) as a whole: false, nothing changed, when
    // it is empty, malformed or names a statistic the player lacks.
    static bool ApplyStore(Player& player, const std::string& list);
    // Readable summary of one player (values, link, names) for logs and the demo.
    static std::string Describe(const Player& player);

private:
    std::map<std::string, Player> m_players;
    std::vector<Account> m_accounts;
};

// A float as the shortest decimal text that reads back as the same float.
std::string FormatFloat(float value);

}  // namespace halvaron_service

/*
 * Parses the line-based players file into players, statistics and accounts, looks them up by key
 * or by name and password, and turns statistics into wire text and store lists back into values.
 * Load works on local containers and swaps them in after the last line has parsed, so a bad file
 * leaves the old content in place. Statistic names are checked on the way in, which lets StatsList
 * join fields with "," and ";" without escaping. Pointers from Find and FindAccount hold until the
 * next successful Load.
 */
#include "PlayerStore.h"

#include "ServiceTokens.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace halvaron_service {

namespace {

bool ParseFloat(const std::string& text, float& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtof sets errno on a range error but never clears it, so an old ERANGE would otherwise
    // fail a good number.
    errno = 0;
    value = std::strtof(text.c_str(), &end);
    // The whole text must be consumed, so "1.5x" is refused, and so is "1e50", which overflows a
    // float.
    return end == text.c_str() + text.size() && errno != ERANGE;
}

bool ParseInt(const std::string& text, int& value) {
    long long wide = 0;
    // The range is checked on the wide value before the cast: 2147483648 is refused instead of
    // narrowed, and value stays untouched on failure.
    if (!ParseInteger(text, wide) || wide < -2147483647LL - 1 || wide > 2147483647LL)
        return false;
    value = static_cast<int>(wide);
    return true;
}

// Goes through int, so the accepted range is 32 bits whether long has 32 or 64 bits on the
// platform.
bool ParseLong(const std::string& text, long& value) {
    int narrow = 0;
    if (!ParseInt(text, narrow))
        return false;
    value = narrow;
    return true;
}

// Names travel inside one quoted list, split at "," and ";": keep them plain.
bool ValidName(const std::string& name) {
    // An empty name would vanish in Split, which drops empty pieces, and shift the fields after
    // it.
    if (name.empty())
        return false;
    for (char c : name) {
        if (c == ',' || c == ';' || c == '"' || c == '\\' || c == ' ' || c == '\t' || c == '\n' ||
            c == '\r')
            return false;
    }
    return true;
}

// Pieces between runs of delimiter characters, never empty.
std::vector<std::string> Split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (c == delimiter) {
            if (!current.empty())
                pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last piece has no delimiter after it; a list ending in ";" leaves nothing here and so
    // gains no extra record.
    if (!current.empty())
        pieces.push_back(current);
    return pieces;
}

// Expects exactly five fields from index from on. The size test comes first and guards every index
// after it; on failure stat may be partly filled, so callers must discard it.
bool ParseStatistic(const std::vector<std::string>& f, size_t from, Statistic& stat) {
    return f.size() == from + 5 && ParseInt(f[from], stat.id) &&
           ValidName(stat.name = f[from + 1]) && ParseFloat(f[from + 2], stat.maxValue) &&
           ParseInt(f[from + 3], stat.type) && ParseFloat(f[from + 4], stat.value);
}

// Keeps both id and name unique within one list, since values are later found by id alone. It
// scans the whole list for each addition.
bool AddStatistic(std::vector<Statistic>& stats, const Statistic& stat, std::string& why) {
    for (const Statistic& other : stats) {
        if (other.id == stat.id || other.name == stat.name) {
            why = "a statistic with this id or name exists already";
            return false;
        }
    }
    stats.push_back(stat);
    return true;
}

}  // namespace

std::string FormatFloat(float value) {
    char text[64];
    // Nine significant digits are enough for any float to read back exactly, so the loop ends with
    // a faithful text. For 16777216, six digits give 1.67772e+07 and seven 1.677722e+07, which
    // read back as other floats; eight give 16777216.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        // NaN compares unequal even to itself, so it needs its own test to stop at the first
        // precision.
        if (std::strtof(text, nullptr) == value || std::isnan(value))
            break;
    }
    return text;
}

bool PlayerStore::Load(const std::string& text, std::string* error) {
    std::map<std::string, Player> players;
    std::vector<Account> accounts;
    std::vector<Statistic> common;
    // The player that "stat", "value" and "achievements" lines apply to, null until the first
    // "player" line. It points into the map, whose elements stay where they are when others are
    // inserted.
    Player* player = nullptr;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "players file line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the file as an editor shows it.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> f;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            f.push_back(word);
        if (f.empty() || f[0][0] == '#')
            continue;
        const std::string& keyword = f[0];
        std::string why;
        if (keyword == "stat") {
            Statistic stat;
            if (!ParseStatistic(f, 1, stat))
                return fail("expected: stat <id> <name> <max> <type> <value>");
            // Before the first player a statistic goes to the common list, afterwards only to the
            // current player.
            if (!AddStatistic(player ? player->stats : common, stat, why))
                return fail(why);
        } else if (keyword == "player") {
            Player p;
            if ((f.size() != 5 && f.size() != 6) || !ParseLong(f[2], p.value1) ||
                !ParseLong(f[3], p.value2) || !ParseLong(f[4], p.linkedAccount) ||
                (f.size() == 6 && !ParseInt(f[5], p.logOnResult)))
                return fail("expected: player <key> <value1> <value2> <linked account> [<result>]");
            if (players.count(f[1]))
                return fail("a player with this key exists already");
            p.key = f[1];
            // Each player gets its own copy of the common list. That list can't grow any more once
            // a player exists, so every player starts from the same statistics.
            p.stats = common;
            player = &(players[p.key] = p);
        } else if (keyword == "value") {
            int id = 0;
            float value = 0.0f;
            if (f.size() != 3 || !ParseInt(f[1], id) || !ParseFloat(f[2], value))
                return fail("expected: value <stat id> <value>");
            if (!player)
                return fail("value before any player");
            Statistic* stat = nullptr;
            for (Statistic& s : player->stats) {
                if (s.id == id)
                    stat = &s;
            }
            if (!stat)
                return fail("the player has no statistic " + f[1]);
            stat->value = value;
        } else if (keyword == "achievements") {
            int count = 0;
            int first = 0;
            float maxValue = 0.0f;
            if (f.size() != 5 || !ParseInt(f[1], count) || count < 0 || count > 100000 ||
                !ParseInt(f[2], first) || !ValidName(f[3]) || !ParseFloat(f[4], maxValue))
                return fail("expected: achievements <count> <first id> <name prefix> <max>");
            if (!player)
                return fail("achievements before any player");
            // With "achievements 3 100 A_ 50" this adds ids 100 to 102 named A_001_STAT to
            // A_003_STAT, with the values 0, 50 and 0: every second one starts at its maximum, cut
            // to a whole number. An id or name the player already has fails the whole load.
            for (int i = 0; i < count; ++i) {
                char suffix[32];
                std::snprintf(suffix, sizeof suffix, "%03d_STAT", i + 1);
                Statistic stat;
                stat.id = first + i;
                stat.name = f[3] + suffix;
                stat.maxValue = maxValue;
                stat.type = 4;
                stat.value = static_cast<float>(i % 2 == 0 ? 0 : static_cast<int>(maxValue));
                if (!AddStatistic(player->stats, stat, why))
                    return fail(why);
            }
        } else if (keyword == "account") {
            Account account;
            if (f.size() != 4 || !ParseLong(f[3], account.id))
                return fail("expected: account <name> <password> <account id>");
            account.name = f[1];
            account.password = f[2];
            accounts.push_back(account);
        } else {
            return fail("unknown keyword " + keyword);
        }
    }
    // Nothing after this point can fail. The old content moves into the locals and is destroyed on
    // return, together with whatever earlier Find results pointed to.
    m_players.swap(players);
    m_accounts.swap(accounts);
    return true;
}

const Player* PlayerStore::Find(const std::string& key) const {
    auto it = m_players.find(key);
    return it == m_players.end() ? nullptr : &it->second;
}

Player* PlayerStore::Find(const std::string& key) {
    auto it = m_players.find(key);
    return it == m_players.end() ? nullptr : &it->second;
}

// Both name and password must match exactly; of several equal accounts the first in the file wins.
const Account* PlayerStore::FindAccount(const std::string& name,
                                        const std::string& password) const {
    for (const Account& account : m_accounts) {
        if (account.name == name && account.password == password)
            return &account;
    }
    return nullptr;
}

std::vector<std::string> PlayerStore::Keys() const {
    std::vector<std::string> keys;
    for (const auto& entry : m_players)
        keys.push_back(entry.first);
    return keys;
}

// Each record ends in ";", the last one too: a statistic 7 named Kills with maximum 100, type 4
// and value 12.5 gives "7,Kills,100,4,12.5;".
std::string PlayerStore::StatsList(const Player& player) {
    std::string list;
    for (const Statistic& s : player.stats) {
        list += std::to_string(s.id) + "," + s.name + "," + FormatFloat(s.maxValue) + "," +
                std::to_string(s.type) + "," + FormatFloat(s.value) + ";";
    }
    return list;
}

bool PlayerStore::ApplyStore(Player& player, const std::string& list) {
    // Changes are collected first and written only when every record has passed, so a bad last
    // record can't leave the earlier ones applied. The pointers stay valid because player.stats
    // isn't resized meanwhile.
    std::vector<std::pair<Statistic*, float>> changes;
    for (const std::string& record : Split(list, ';')) {
        std::vector<std::string> fields = Split(record, ',');
        int id = 0;
        float value = 0.0f;
        if (fields.size() != 2 || !ParseInt(fields[0], id) || !ParseFloat(fields[1], value))
            return false;
        Statistic* stat = nullptr;
        for (Statistic& s : player.stats) {
            if (s.id == id)
                stat = &s;
        }
        if (!stat)
            return false;
        changes.emplace_back(stat, value);
    }
    // Reached with no changes for an empty list and for one of bare ";" characters, as Split
    // returns no pieces for either.
    if (changes.empty())
        return false;
    // Written in list order, so for a repeated id the last value stays: "7,1;7,3" leaves 3.
    for (auto& change : changes)
        change.first->value = change.second;
    return true;
}

std::string PlayerStore::Describe(const Player& player) {
    std::ostringstream out;
    out << "player " << player.key << ": linked account " << player.linkedAccount
        << ", in-game name "
        << (player.ingameNames.empty() ? std::string("(none)")
                                       : "\"" + player.ingameNames.back() + "\"")
        << ", " << player.stats.size() << " statistics, " << player.storeTexts.size()
        << " stores\n";
    for (const Statistic& s : player.stats) {
        out << "  " << s.id << " " << s.name << " type " << s.type << " value "
            << FormatFloat(s.value) << " max " << FormatFloat(s.maxValue) << "\n";
    }
    return out.str();
}

}  // namespace halvaron_service

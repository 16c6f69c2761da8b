/*
 * Keeps an event's parameters as text in a map and converts them on the way in and out. SetBool,
 * SetInt and SetFloat format their value and pass it to SetString, the one place that writes the
 * map. Lookups by key go through Find, which never inserts. A parameter can therefore be set as
 * one type and read as another.
 */
#include "Event.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "Diagnostics.h"
#include "MemoryTracker.h"

CEvent::CEvent(const std::string& name) : m_name(name) {}

CEvent::~CEvent() {}

const std::string* CEvent::Find(const char* key) const {
    if (!key) {
        return nullptr;
    }
    auto it = m_params.find(key);
    return it == m_params.end() ? nullptr : &it->second;
}

bool CEvent::HasKey(const char* key) const {
    return Find(key) != nullptr;
}

bool CEvent::SameContent(const CEvent& other) const {
    return m_name == other.m_name && m_params == other.m_params;
}

const char* CEvent::GetName() {
    return m_name.c_str();
}

bool CEvent::HasValue(const char* key) {
    const std::string* value = Find(key);
    return value && !value->empty();
}

bool CEvent::GetBool(const char* key, bool defaultValue) {
    if (!HasKey(key)) {
        return defaultValue;
    }
    // The text is read as a whole number, so "2" is true while "true", "0.5" and an empty text are
    // false; the default serves only an absent key.
    return GetInt(key, 0) != 0;
}

int CEvent::GetInt(const char* key, int defaultValue) {
    const std::string* value = Find(key);
    if (!value) {
        return defaultValue;
    }
    // atoi with a 32-bit long: out-of-range values give the nearest limit.
    long number = std::strtol(value->c_str(), nullptr, 10);
    // Only a 64-bit long can exceed the limit here: "3000000000" becomes 2147483647.
    if (number > INT_MAX) {
        return INT_MAX;
    }
    if (number < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(number);
}

float CEvent::GetFloat(const char* key, float defaultValue) {
    const std::string* value = Find(key);
    if (!value) {
        return defaultValue;
    }
    return static_cast<float>(ReadDouble(*value));
}

const char* CEvent::GetString(const char* key, const char* defaultValue) {
    const std::string* value = Find(key);
    return value ? value->c_str() : defaultValue;
}

void CEvent::SetBool(const char* key, bool value) {
    SetString(key, value ? "1" : "0");
}

void CEvent::SetInt(const char* key, int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    SetString(key, text);
}

// to_chars ignores the locale, so 0.5 is stored as "0.500000" everywhere; it writes no terminator,
// hence the byte kept back.
void CEvent::SetFloat(const char* key, float value) {
    // "%f" in the classic form; a finite float needs at most 47 characters.
    char text[64];
    *std::to_chars(text, text + sizeof(text) - 1, static_cast<double>(value),
                   std::chars_format::fixed, 6)
         .ptr = '\0';
    SetString(key, text);
}

void CEvent::SetString(const char* key, const char* value) {
    if (!key || !value) {
        return;
    }
    m_params[key] = value;
}

IEvent* CreateEventA(const std::string& name) {
    // A failed copy of the name inside the constructor also ends in the catch, after new has freed
    // the object's memory.
    try {
        SET_ALLOCATION_OWNER();
        return new CEvent(name);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

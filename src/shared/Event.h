// Events: a named message with a priority and named parameters held as text, posted through the
// event manager and read by its listeners.
#pragma once

#include <map>
#include <string>

class IEvent {
public:
    IEvent() : m_nPriority(0) {}
    virtual ~IEvent() {}

    virtual void SetPriority(int priority) { m_nPriority = priority; }
    virtual int GetPriority() { return m_nPriority; }

    virtual const char* GetName() = 0;
    // True when the key is present with a value other than the empty text.
    virtual bool HasValue(const char* key) = 0;
    // The getters return the default when the key is absent; a null key is never present.
    virtual bool GetBool(const char* key, bool defaultValue) = 0;
    virtual int GetInt(const char* key, int defaultValue) = 0;
    virtual float GetFloat(const char* key, float defaultValue) = 0;
    // The stored characters themselves: valid until the event is deleted or the key set again.
    virtual const char* GetString(const char* key, const char* defaultValue) = 0;
    // The setters store the value as text; a null key changes nothing.
    virtual void SetBool(const char* key, bool value) = 0;
    virtual void SetInt(const char* key, int value) = 0;
    virtual void SetFloat(const char* key, float value) = 0;
    // A null value changes nothing.
    virtual void SetString(const char* key, const char* value) = 0;

protected:
    int m_nPriority;
};

class CEvent : public IEvent {
public:
    explicit CEvent(const std::string& name);
    ~CEvent() override;

    // True when the key is present, whatever its value. Never inserts the key.
    bool HasKey(const char* key) const;
    // Same name and the same parameters with the same texts.
    bool SameContent(const CEvent& other) const;

    const char* GetName() override;
    bool HasValue(const char* key) override;
    bool GetBool(const char* key, bool defaultValue) override;
    int GetInt(const char* key, int defaultValue) override;
    float GetFloat(const char* key, float defaultValue) override;
    const char* GetString(const char* key, const char* defaultValue) override;
    void SetBool(const char* key, bool value) override;
    void SetInt(const char* key, int value) override;
    void SetFloat(const char* key, float value) override;
    void SetString(const char* key, const char* value) override;

private:
    // The stored text of a present key, or null.
    const std::string* Find(const char* key) const;

    std::string m_name;
    std::map<std::string, std::string> m_params;
};

// Makes a new event with the name, priority 0 and no parameters; null when out of memory.
// The caller owns it until it hands it to the event manager's PostEvent.
IEvent* CreateEventA(const std::string& name);

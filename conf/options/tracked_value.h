// One setting as an options page holds it: the value stored when the page was loaded, the value
// its control shows, and whether an administrator locked it (forced, or a layer this user cannot
// write). A value is written back only when the user changed its control and it differs from what
// is stored, so that loading and saving never rewrites a stored value the controls cannot show.
#pragma once

#include <utility>

namespace brelloc::conf {

template <class T>
class Tracked {
public:
    void Load(T stored, bool locked) {
        m_stored = stored;
        m_value = std::move(stored);
        m_locked = locked;
        m_touched = false;
    }
    const T& Get() const { return m_value; }
    const T& Stored() const { return m_stored; }
    bool Locked() const { return m_locked; }
    bool Touched() const { return m_touched; }
    // A locked value keeps what is stored.
    void Set(T value) {
        if (!m_locked) {
            m_value = std::move(value);
            m_touched = true;
        }
    }
    bool Modified() const { return !m_locked && m_touched && !(m_value == m_stored); }
    // After a successful write: what is shown is now what is stored.
    void Saved() {
        m_stored = m_value;
        m_touched = false;
    }
    void Revert() {
        m_value = m_stored;
        m_touched = false;
    }

private:
    T m_stored{};
    T m_value{};
    bool m_locked = false;
    bool m_touched = false;
};

}  // namespace brelloc::conf

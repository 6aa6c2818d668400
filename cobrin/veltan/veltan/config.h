// Configuration variables: named, typed, described settings of the library and the service,
// entered in one process-wide registry so that the settings layer can find a variable by name
// and set it from text, and so that the command-line interface can list them.
//
// ConfigVarBase   the type-independent face of a variable: name, description, text form and
//                 the `onChange` signal. Shared ownership; the registry holds every registered
//                 variable to the end of the process.
// ConfigVar<T>    a variable of one value type (bool, unsigned int, unsigned long, uint64_t,
//                 double, std::string; other types convert the same way). `beforeChange` can
//                 veto a new value, `afterChange` and then `onChange` report an accepted one.
// Config          the registry: `lookup` creates and registers (or finds) a variable,
//                 `lookupByName` finds one, `visit` lists them in name order.
//
// Threads: any thread may read a value at any time. A value of a type that std::atomic holds
// without a lock is an atomic; any other value (std::string) is guarded by a mutex of its own,
// held only to copy or store it, so a reader never sees half of a concurrent set. Setting holds
// no lock across the signals: slots run on the setting thread, and two threads setting one
// variable at the same moment are not ordered against each other. The registry has a mutex of
// its own, never held while a `visit` callback runs.
//
// Throws: `Config::lookup` throws std::invalid_argument (message: the name, with throw location
// and backtrace attached) for a name with any character outside "abcdefghijklmnopqrstuvwxyz.".
// A set lets an exception of an `afterChange` or `onChange` slot through (the value is already
// stored); a throwing `beforeChange` slot counts as a veto.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/lexical_cast.hpp>
#include <boost/signals2/signal.hpp>

namespace Veltan {

class ConfigVarBase {
public:
    using ptr = std::shared_ptr<ConfigVarBase>;

    ConfigVarBase(const std::string& name, const std::string& description)
        : m_name(name), m_description(description) {}
    virtual ~ConfigVarBase() = default;
    ConfigVarBase(const ConfigVarBase&) = delete;
    ConfigVarBase& operator=(const ConfigVarBase&) = delete;

    std::string name() const { return m_name; }
    std::string description() const { return m_description; }

    virtual std::string toString() const = 0;
    // Sets the value from text; false when the text does not convert or the change is vetoed.
    virtual bool fromString(const std::string& text) = 0;

    // Raised after every accepted change, after the typed `afterChange`.
    boost::signals2::signal<void()> onChange;

private:
    const std::string m_name;
    const std::string m_description;
};

namespace detail {

// Conversion of a whole text to T: nothing may precede or follow the value. Unsigned types
// refuse a sign, because the lexical conversion wraps "-1" to the type's maximum; bool takes
// only "0" and "1"; a string is taken as it is.
template <class T>
bool configFromString(const std::string& text, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = text;
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (text == "0" || text == "1") {
            out = text == "1";
            return true;
        }
        return false;
    } else {
        if constexpr (std::is_unsigned_v<T>) {
            if (!text.empty() && text[0] == '-') {
                return false;
            }
        }
        return boost::conversion::try_lexical_convert(text, out);
    }
}

template <class T, bool = std::is_trivially_copyable_v<T>>
inline constexpr bool kLockFreeAtomic = false;
template <class T>
inline constexpr bool kLockFreeAtomic<T, true> = std::atomic<T>::is_always_lock_free;

// Holds a value so that a read concurrent with a write sees either the old or the new value.
template <class T, bool Atomic = kLockFreeAtomic<T>>
class ConfigValue {
public:
    explicit ConfigValue(const T& v) : m_value(v) {}
    T load() const { return m_value.load(std::memory_order_acquire); }
    void store(const T& v) { m_value.store(v, std::memory_order_release); }

private:
    std::atomic<T> m_value;
};

template <class T>
class ConfigValue<T, false> {
public:
    explicit ConfigValue(const T& v) : m_value(v) {}
    T load() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void store(const T& v) {
        T copy(v);
        std::lock_guard lock(m_mutex);
        std::swap(m_value, copy);
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

}  // namespace detail

template <class T>
class ConfigVar : public ConfigVarBase {
public:
    using ptr = std::shared_ptr<ConfigVar>;

    // Calls the slots in connection order; the first slot that returns false or throws ends
    // the call with false (the exception is swallowed). No slots, or all true: true.
    struct BreakOnFailureCombiner {
        using result_type = bool;
        template <class InputIterator>
        bool operator()(InputIterator first, InputIterator last) const {
            try {
                for (; first != last; ++first) {
                    if (!*first) {
                        return false;
                    }
                }
            } catch (...) {
                return false;
            }
            return true;
        }
    };

    ConfigVar(const std::string& name, const T& defaultValue, const std::string& description)
        : ConfigVarBase(name, description), m_value(defaultValue) {}

    std::string toString() const override {
        if constexpr (std::is_same_v<T, std::string>) {
            return m_value.load();
        } else if constexpr (std::is_same_v<T, bool>) {
            // What the lexical conversion gives, without its false -Wrestrict alarm in
            // optimised builds of g++ 12.
            return m_value.load() ? "1" : "0";
        } else {
            return boost::lexical_cast<std::string>(m_value.load());
        }
    }

    bool fromString(const std::string& text) override {
        T v{};
        if (!detail::configFromString(text, v)) {
            return false;
        }
        return val(v);
    }

    T val() const { return m_value.load(); }

    // Sets the value; false when a `beforeChange` slot vetoes it. An equal value is accepted
    // without raising any signal.
    bool val(const T& v) {
        if (m_value.load() == v) {
            return true;
        }
        if (!beforeChange(v)) {
            return false;
        }
        m_value.store(v);
        afterChange(v);
        onChange();
        return true;
    }

    boost::signals2::signal<bool(const T&), BreakOnFailureCombiner> beforeChange;
    boost::signals2::signal<void(const T&)> afterChange;

private:
    detail::ConfigValue<T> m_value;
};

class Config {
public:
    // Returns the variable registered under `name` when it is a ConfigVar<T>. Otherwise creates
    // one holding defaultValue and registers it; when the name is already taken by a variable
    // of another type, the new variable is returned and works, but the registry keeps listing
    // the first one. Throws std::invalid_argument for an invalid name (see above).
    template <class T>
    static typename ConfigVar<T>::ptr lookup(const std::string& name, const T& defaultValue,
                                             const std::string& description = std::string()) {
        checkName(name);
        typename ConfigVar<T>::ptr var;
        registerVar(name, [&](const ConfigVarBase::ptr& existing) -> ConfigVarBase::ptr {
            if (existing) {
                var = std::dynamic_pointer_cast<ConfigVar<T>>(existing);
                if (var) {
                    return nullptr;
                }
            }
            var = std::make_shared<ConfigVar<T>>(name, defaultValue, description);
            return existing ? nullptr : var;
        });
        return var;
    }

    // The registered variable of that exact name, or empty.
    static ConfigVarBase::ptr lookupByName(const std::string& name);

    // Calls dg for every registered variable in byte-wise name order.
    static void visit(const std::function<void(const ConfigVarBase::ptr&)>& dg);

private:
    static void checkName(const std::string& name);
    // Under the registry's mutex: calls make with the variable registered under name (or
    // empty) and registers what it returns, if anything, when the name is free.
    static void registerVar(
        const std::string& name,
        const std::function<ConfigVarBase::ptr(const ConfigVarBase::ptr& existing)>& make);
};

}  // namespace Veltan

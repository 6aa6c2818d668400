// The calling thread's log silence count: while it is above zero, the registry key class and
// the settings store drop their error messages (registry errors there mean "not found").
// Counts nest; any thread; nothing throws.
#pragma once

class ScopedLogSilence {
public:
    ScopedLogSilence() { ++count(); }
    ~ScopedLogSilence() { --count(); }
    ScopedLogSilence(const ScopedLogSilence&) = delete;
    ScopedLogSilence& operator=(const ScopedLogSilence&) = delete;

    static bool IsSilenced() { return count() > 0; }

private:
    static int& count() {
        thread_local int silence = 0;
        return silence;
    }
};

// Warnings about refused requests, at most one a minute for each kind of refusal and each uid:
// a local user who repeats a refused request cannot flood the service's log. The first refusal
// is logged at once; later ones within the minute are counted, and the first after it is logged
// with the count of those it stood for ("... (and 41 more since 10:02:13)").
//
// Thread safety: any thread. Nothing throws (std::bad_alloc aside).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <wx/string.h>

#include "platform/userids.h"

class RefusalLog {
public:
    static constexpr std::uint64_t kIntervalMs = 60 * 1000;

    // Logs `text` as a warning unless a refusal of this `kind` from `uid` was logged less than
    // a minute before `nowMs` (a GetTickCount64 tick). True when it was logged.
    bool Warn(uid_t uid, const std::string& kind, const wxString& text, std::uint64_t nowMs);
    bool Warn(uid_t uid, const std::string& kind, const wxString& text);

private:
    struct Entry {
        std::uint64_t loggedAt = 0;
        std::uint64_t suppressed = 0;
        std::time_t since = 0;  // wall time of the first suppressed refusal
    };
    std::mutex m_mutex;
    std::map<std::pair<uid_t, std::string>, Entry> m_entries;
};

// The service's one instance.
RefusalLog& ServiceRefusals();

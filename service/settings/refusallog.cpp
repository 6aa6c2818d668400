/*
 * Decides whether a refusal is logged or only counted, from a table keyed by uid and kind. The
 * overload without a time supplies the current tick. The other does its table work under the
 * mutex, copies the count and its start time out, resets the entry, and logs after unlocking so
 * that slow log output does not hold up other threads.
 */
#include "service/settings/refusallog.h"

#include <wx/log.h>

#include <ctime>

#include "platform/systemstate.h"

namespace {

// Entries of a quiet minute are forgotten once this many are kept.
constexpr std::size_t kPruneAbove = 256;

std::string clockTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

bool RefusalLog::Warn(uid_t uid, const std::string& kind, const wxString& text) {
    return Warn(uid, kind, text, platform::GetTickCount64());
}

bool RefusalLog::Warn(uid_t uid, const std::string& kind, const wxString& text,
                      std::uint64_t nowMs) {
    std::uint64_t suppressed = 0;
    std::time_t since = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_entries.size() > kPruneAbove) {
            std::erase_if(m_entries, [nowMs](const auto& item) {
                return nowMs - item.second.loggedAt >= kIntervalMs;
            });
        }
        auto [found, added] = m_entries.try_emplace({uid, kind});
        Entry& entry = found->second;
        // A new entry has loggedAt 0, so without the test of added a first refusal in the first
        // minute of ticks would be suppressed.
        if (!added && nowMs - entry.loggedAt < kIntervalMs) {
            if (entry.suppressed++ == 0)
                entry.since = std::time(nullptr);
            return false;
        }
        suppressed = entry.suppressed;
        since = entry.since;
        entry = Entry{nowMs, 0, 0};
    }
    if (suppressed == 0)
        wxLogWarning("%s", text);
    else
        wxLogWarning("%s (and %llu more since %s)", text,
                     static_cast<unsigned long long>(suppressed), clockTime(since));
    return true;
}

RefusalLog& ServiceRefusals() {
    // Never deleted, so it stays usable during exit.
    static RefusalLog* log = new RefusalLog;
    return *log;
}

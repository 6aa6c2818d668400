/*
 * Gives the namespace folder a checked local copy of one version of the listing and reads sets and
 * file paths out of it. A request passes the user check, picks the version and its hash from the
 * store, and first tries a copy already in the cache. Failing that, the host's two callbacks queue
 * a restore into a temporary file and are polled until it ends, is cancelled or runs out of time.
 * The temporary file takes the final name after its SHA-1 matches, so the two readers can be given
 * a complete file. The host sits behind one process-wide lock and has to be set before a fetch can
 * run.
 */
#include "shell/simple_map.h"

#include <glib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "platform/filesystem.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "shell/thread_stores.h"

namespace Shell {

namespace fs = std::filesystem;

namespace {

struct SimpleMapHostSlot {
    std::mutex lock;
    SimpleMapHost host;
};
SimpleMapHostSlot& hostSlot() {
    // Allocated once and not freed, so a thread still asking while the process's static objects
    // are destroyed finds a live lock and host.
    static auto* slot = new SimpleMapHostSlot;
    return *slot;
}

// Hands out a copy, so the callbacks run without the lock held and a fetch under way keeps the
// host it began with.
SimpleMapHost currentHost() {
    SimpleMapHostSlot& slot = hostSlot();
    std::lock_guard<std::mutex> hold(slot.lock);
    return slot.host;
}

// A regular file of our own, not a link, whose content has `hash`.
bool verifiedCopy(const fs::path& file, const std::string& hash) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    // The empty hash is ruled out because FileSha1 also returns an empty string for a file it
    // cannot open, and the two would compare equal.
    return !error && fs::is_regular_file(status) && !hash.empty() && FileSha1(file) == hash;
}

// The decimal number at the start of `text`; `end` gets where it stopped.
std::int64_t leadingDecimal(const std::string& text, std::size_t& end) {
    std::int64_t value = 0;
    // Stops after 18 digits, which keeps the value within 64 bits. For "12,3" the value is 12 and
    // `end` 2; with no leading digit both are 0, so callers that need a number must look at `end`.
    for (end = 0; end < text.size() && text[end] >= '0' && text[end] <= '9' && end < 18; ++end) {
        value = value * 10 + (text[end] - '0');
    }
    return value;
}

// The lines of the part after the header line `header` (up to the first empty line for
// "CATEGORIES", to the end for "FILES"); false when the file does not start with CATEGORIES.
template <class Line>
bool readPart(const fs::path& map, const std::string& header, Line line) {
    std::ifstream in(map, std::ios::binary);
    std::string text;
    if (!std::getline(in, text) || text != "CATEGORIES") {
        return false;
    }
    // The CATEGORIES header was consumed by the check above, so that part begins with the next
    // line; for another header, lines are skipped up to and including the header itself.
    bool inPart = header == "CATEGORIES";
    while (std::getline(in, text)) {
        if (!inPart) {
            inPart = text == header;
            continue;
        }
        if (text.empty() && header == "CATEGORIES") {
            break;
        }
        line(text);
    }
    return true;
}

}  // namespace

void SetSimpleMapHost(SimpleMapHost host) {
    SimpleMapHostSlot& slot = hostSlot();
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.host = std::move(host);
}

bool HasSimpleMapHost() {
    const SimpleMapHost host = currentHost();
    return host.queue && host.result;
}

std::string FileSha1(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
    char buffer[65536];
    // The last, shorter read fails the stream but still delivers bytes, hence the look at gcount:
    // 70000 bytes arrive as 65536 and then 4464, and the read after that yields 0 and ends the
    // loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        g_checksum_update(sum, reinterpret_cast<const guchar*>(buffer),
                          static_cast<gssize>(in.gcount()));
    }
    // The digits belong to the checksum object, so they are copied before it is freed.
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex;
}

fs::path SimpleMapFolder() {
    const fs::path cache = platform::userCacheDir();
    const fs::path folder = cache / "simple-maps";
    std::error_code error;
    if (!cache.empty()) {
        // Makes just the parents; the cache folder and the folder in it are left to
        // ensureOwnedFolder, outer one first, which sets their mode.
        fs::create_directories(cache.parent_path(), error);
    }
    if (cache.empty() || !platform::ensureOwnedFolder(cache.string(), 0700) ||
        !platform::ensureOwnedFolder(folder.string(), 0700)) {
        return {};
    }
    return folder;
}

SimpleMapCopy GetSimpleMap(NamespaceStore& store, std::int64_t time, const SimpleMapFetch* fetch) {
    SimpleMapCopy copy;
    // Under directory sign-on the listing is the machine administrator user's alone, a copy
    // already at hand too. A look without a fetch never waits.
    if (!CurrentUserMayRestore(fetch != nullptr ? kMauAnswerWait : std::chrono::seconds(0))) {
        copy.outcome = SimpleMapOutcome::refused;
        return copy;
    }
    const auto version = store.Version(u"simple.map", time);
    // The outcome stays `none` here, and backupTime stays -1.
    if (!version || version->size == -1) {
        return copy;
    }
    copy.backupTime = version->backupTime;
    const std::string hash = store.Hash(u"simple.map", version->backupTime);
    const fs::path folder = SimpleMapFolder();
    if (hash.empty() || folder.empty()) {
        copy.outcome = SimpleMapOutcome::failed;
        return copy;
    }
    // Named by content hash, so versions with identical content share one copy.
    const fs::path final = folder / (platform::productCodeName() + "_" + hash + "_simple.map");
    if (verifiedCopy(final, hash)) {
        std::error_code error;
        fs::last_write_time(final, fs::file_time_type::clock::now(), error);  // in use
        copy.outcome = SimpleMapOutcome::ready;
        copy.path = final;
        return copy;
    }
    std::error_code error;
    fs::remove(final, error);  // a copy that no longer matches, or something else in its place
    const SimpleMapHost host = currentHost();
    if (fetch == nullptr || !host.queue || !host.result) {
        return copy;
    }
    // A new owner-only name for the service to restore into.
    std::wstring reserved;
    // Creating the file reserves the name; the handle is closed at once because the restore is
    // given the path.
    const platform::HANDLE made =
        platform::createTemporaryFile(folder.wstring().c_str(), L"fetch-", 0, &reserved);
    if (made == platform::INVALID_HANDLE_VALUE) {
        copy.outcome = SimpleMapOutcome::failed;
        return copy;
    }
    platform::CloseHandle(made);
    const fs::path temporary = reserved;
    const auto drop = [&temporary] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    const std::int64_t id = host.queue(*version, temporary.string());
    if (id < 0) {
        drop();
        copy.outcome = SimpleMapOutcome::refused;
        return copy;
    }
    // The time limit starts once the request is queued, so time spent in the queue call does not
    // count.
    const auto deadline = std::chrono::steady_clock::now() + fetch->bound;
    std::optional<int> result;
    // The result is asked for before cancel and deadline are looked at, so a restore that has
    // already ended is used even with a bound of zero.
    while (!(result = host.result(id))) {
        if (fetch->cancel != nullptr && fetch->cancel->load()) {
            drop();
            copy.outcome = SimpleMapOutcome::cancelled;
            return copy;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            drop();
            copy.outcome = SimpleMapOutcome::timedOut;
            return copy;
        }
        std::this_thread::sleep_for(fetch->step);
    }
    // A reported success is not enough: the content must also match the hash of the version asked
    // for.
    if (*result != 0 || !verifiedCopy(temporary, hash)) {
        drop();
        copy.outcome = SimpleMapOutcome::failed;
        return copy;
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, error);
    // Both names lie in the same folder, so the rename replaces in one step and a reader never
    // meets a half-written copy under the final name.
    fs::rename(temporary, final, error);
    if (error) {
        drop();
        copy.outcome = SimpleMapOutcome::failed;
        return copy;
    }
    copy.outcome = SimpleMapOutcome::ready;
    copy.path = final;
    return copy;
}

std::map<std::int32_t, BackupSetEntry> ReadBackupSets(const fs::path& map) {
    std::map<std::int32_t, BackupSetEntry> sets;
    readPart(map, "CATEGORIES", [&sets](const std::string& line) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            return;
        }
        std::size_t end = 0;
        // A line "2:1f|Docs" gives number 2, flags 31 (read as hexadecimal) and the name "Docs".
        const auto number = static_cast<std::int32_t>(leadingDecimal(line, end));
        BackupSetEntry entry;
        const std::size_t colon = line.find(':');
        // A colon after the bar is part of the name: "3|a:b" keeps flags 0 and the name "a:b".
        if (colon != std::string::npos && colon < bar) {
            entry.flags = static_cast<std::int32_t>(
                std::strtoul(line.substr(colon + 1, bar - colon - 1).c_str(), nullptr, 16));
        }
        entry.name = Utf16Of(line.substr(bar + 1));
        sets[number] = entry;  // a later line of the same number wins
    });
    return sets;
}

std::vector<std::u16string> ReadBackupSetFiles(const fs::path& map, std::int32_t number) {
    std::vector<std::u16string> files;
    readPart(map, "FILES", [&](const std::string& line) {
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            return;
        }
        std::stringstream numbers(line.substr(bar + 1));
        for (std::string item; std::getline(numbers, item, ',');) {
            std::size_t end = 0;
            // The whole item has to be the number: for set 1, neither "12" nor "1x" matches.
            if (!item.empty() && leadingDecimal(item, end) == number && end == item.size()) {
                files.push_back(Utf16Of(line.substr(0, bar)));
                // One match is enough, so a line that repeats the number adds its path once.
                break;
            }
        }
    });
    return files;
}

}  // namespace Shell

/*
 * Turns the items picked in a namespace folder into menu commands and carries those out.
 * SetSelection comes first and must succeed: it sorts copies of the items into files and
 * containers, and the other methods decide from these two lists what to offer and do.
 * InvokeCommand hands browsing to the host, while a restore runs through Restore, which settles
 * the rule, the targets and the overwrite question, and then Finish, which checks space and size
 * before it queues anything. The installed host is shared by the process under a lock; a menu
 * keeps its own reference to the one it was given.
 */
#include "shell/namespace_menu.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <wx/string.h>

#include "platform/filesystem.h"
#include "platform/shellfolder.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"
#include "shell/command_text.h"
#include "shell/namespace_folder.h"
#include "shell/namespace_item.h"
#include "shell/shared_configuration.h"

namespace Shell {

using namespace platform;

namespace {

// Guards the pointer g_host only; the host's callbacks run without it.
std::mutex g_hostLock;
std::shared_ptr<const NamespaceMenuHost> g_host;

// Indexed by command offset, so the order must match NamespaceCommand.
const char* const kVerbs[] = {"restore", "open", "explore", "restoreto", "changetime"};

std::u16string text(std::uint32_t id) {
    return Utf16Of(std::string(Branding::GetText(id).utf8_string()));
}

std::optional<std::uint64_t> freeOnDisk(const std::string& volume) {
    std::uint64_t free = 0;
    if (!GetDiskFreeSpaceExA(volume, &free)) {
        return std::nullopt;
    }
    return free;
}

// `path` ready for a name to follow it; empty stays empty.
std::u16string asFolder(const std::u16string& path) {
    return path.empty() || path.back() == u'/' ? path : path + u'/';
}

// The folder holding `path`, with its '/'.
std::u16string parentOf(const std::u16string& path) {
    // The last '/' decides: "/srv/a.txt" gives "/srv/", a path that ends in '/' gives itself, and
    // one without any gives an empty string.
    const std::size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

}  // namespace

void SetNamespaceMenuHost(std::shared_ptr<const NamespaceMenuHost> host) {
    std::lock_guard lock(g_hostLock);
    // A host that loses its last reference here is destroyed under the lock, so its destructor
    // must not call these two functions.
    g_host = std::move(host);
}

std::shared_ptr<const NamespaceMenuHost> GetNamespaceMenuHost() {
    std::lock_guard lock(g_hostLock);
    return g_host;
}

// A null host is replaced by an empty one, so m_host is never null. Its callbacks may each still
// be empty, which is why they are tested before use.
NamespaceContextMenu::NamespaceContextMenu(NamespaceFolder& folder,
                                           std::shared_ptr<const NamespaceMenuHost> host)
    : m_folder(folder), m_host(host ? std::move(host) : std::make_shared<NamespaceMenuHost>()) {
    // Keeps the folder alive as long as m_folder refers to it; the destructor gives the reference
    // back.
    m_folder.AddRef();
}

NamespaceContextMenu::~NamespaceContextMenu() {
    m_folder.Release();
}

HRESULT NamespaceContextMenu::SetSelection(UINT count, const ITEMIDLIST** items) {
    // Null and unreadable entries are skipped rather than failing the whole selection.
    for (UINT i = 0; items != nullptr && i < count; ++i) {
        if (items[i] == nullptr) {
            continue;
        }
        const std::size_t size = ILGetSize(items[i]);
        const auto item = ReadItem(items[i], size);
        if (!item) {
            continue;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(items[i]);
        // Copies the item without the list's terminator. ReadItem has accepted exactly these
        // bytes, so Restore can read them again without checking for a refusal.
        std::vector<std::uint8_t> copy(bytes, bytes + item->size);
        std::u16string name;
        // Files must be tested first: a file version has kind 10 = 8 | 2, so its time bit would
        // also match the container test below.
        if ((item->kind & kFileItem) != 0) {
            // An item without a name takes the folder's file name, for display only; the copy
            // stays as it was.
            name = item->name.empty() ? m_folder.FileName() : item->name;
            m_files.push_back(std::move(copy));
        } else if ((item->kind & (kFolderItem | kTimeItem | kBackupSetItem)) != 0) {
            // A time or a set has no name of its own to show or restore by.
            if ((item->kind & kFolderItem) != 0) {
                name = item->name;
            } else {
                m_unnamedContainer = true;
            }
            m_containers.push_back(std::move(copy));
        } else {
            continue;
        }
        // Goes by the number of items passed in, not by those kept: two items of which one was
        // skipped leave m_singleName empty.
        if (count == 1) {
            m_singleName = name;
        }
    }
    return m_files.empty() && m_containers.empty() ? E_FAIL : S_OK;
}

HRESULT NamespaceContextMenu::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IContextMenu)) {
        *object = static_cast<IContextMenu*>(this);
        // The reference that the caller must release.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

bool NamespaceContextMenu::Browsing() const {
    const NamespacePlace& place = m_folder.Place();
    // Files alone can be browsed too, when the folder's place has time -1 and is not at file
    // level.
    return !m_containers.empty() || (place.time == -1 && place.level != NamespaceLevel::File);
}

bool NamespaceContextMenu::Restorable() const {
    // One point in time or backup set in the selection rules out restoring all of it, the files
    // picked beside it included.
    return !m_unnamedContainer;
}

HRESULT NamespaceContextMenu::QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT,
                                               UINT flags) {
    if ((flags & CMF_NOVERBS) != 0) {
        return 0;
    }
    const bool defaultOnly = (flags & CMF_DEFAULTONLY) != 0;
    const bool browse = Browsing();
    UINT at = index;
    HRESULT used = 0;
    const auto add = [&](unsigned offset, std::uint32_t textId) {
        InsertMenuW(menu, at++, MF_BYPOSITION | MF_STRING, firstId + offset,
                    Branding::GetText(textId).ToStdWstring().c_str());
        // The result is the highest offset used plus one, not the number of entries, so the host
        // can reserve the right range of ids. Open, explore and restore have offsets 1, 2 and 0
        // and give 3; adding restore to gives 4.
        used = std::max<HRESULT>(used, static_cast<HRESULT>(offset) + 1);
    };
    if (browse) {
        add(kNsOpen, 1667);
        if (!defaultOnly) {
            add(kNsExplore, 1669);
        }
    }
    if (Restorable()) {
        add(kNsRestore, 1671);
        if (!defaultOnly) {
            add(kNsRestoreTo, 1674);
        }
    }
    if (!defaultOnly && m_containers.size() == 1) {
        add(kNsChangeTime, 1729);
    }
    // What a double-click does: open what browses, else restore.
    if (used != 0) {
        // Set by command id, not by position, so it holds wherever `index` put the entries.
        SetMenuDefaultItem(menu, firstId + (browse ? kNsOpen : kNsRestore), 0);
    }
    return used;
}

HRESULT NamespaceContextMenu::GetCommandString(ULONG_PTR offset, UINT type, UINT*, char* out,
                                               UINT size) {
    const bool validate = type == GCS_VALIDATEA || type == GCS_VALIDATEW;
    // Bounds the index into kVerbs below. When only asked whether a command exists, S_FALSE is the
    // answer no, not an error.
    if (offset > kNsChangeTime) {
        return validate ? S_FALSE : E_INVALIDARG;
    }
    if (validate) {
        return S_OK;
    }
    std::u16string help;
    switch (offset) {
        case kNsRestore:
            help = m_singleName.empty() ? text(1673) : BrandedFormat(1672, {m_singleName});
            break;
        case kNsOpen:
            help = text(1668);
            break;
        case kNsExplore:
            help = text(1670);
            break;
        case kNsRestoreTo:
            help = m_singleName.empty() ? text(1676) : BrandedFormat(1675, {m_singleName});
            break;
        default:
            help = text(1730);
            break;
    }
    const std::string verb = kVerbs[offset];
    switch (type) {
        case GCS_VERBA:
            return CopyCommandText(verb, out, size);
        case GCS_VERBW:
            // For the wide types `out` really points to wchar_t, and `size` is passed on
            // unchanged.
            return CopyCommandText(wxString(verb).ToStdWstring(), reinterpret_cast<wchar_t*>(out),
                                   size);
        case GCS_HELPTEXTA:
            return CopyCommandText(Utf8Of(help), out, size);
        case GCS_HELPTEXTW:
            return CopyCommandText(wxString::FromUTF8(Utf8Of(help)).ToStdWstring(),
                                   reinterpret_cast<wchar_t*>(out), size);
        default:
            return S_OK;
    }
}

HRESULT NamespaceContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) {
    if (info == nullptr) {
        return E_INVALIDARG;
    }
    // lpVerb holds either a command offset in its low 16 bits or a pointer to a verb's text; bits
    // above those mean a pointer.
    const auto offset = reinterpret_cast<ULONG_PTR>(info->lpVerb);
    if ((offset >> 16) != 0) {
        return E_INVALIDARG;  // a verb's text
    }
    switch (offset) {
        case kNsRestore:
        case kNsRestoreTo:
            return Restorable() ? Restore(offset == kNsRestoreTo) : E_FAIL;
        case kNsOpen:
        case kNsExplore: {
            if (!m_host->browse) {
                return E_FAIL;
            }
            if (offset == kNsOpen) {
                // Opens one item only, the last file if there is one, else the last container.
                // Explore below opens a window for each item picked.
                m_host->browse(m_folder, m_files.empty() ? m_containers.back() : m_files.back(),
                               false);
                return S_OK;
            }
            for (const auto* list : {&m_containers, &m_files}) {
                for (const auto& item : *list) {
                    m_host->browse(m_folder, item, true);
                }
            }
            return S_OK;
        }
        case kNsChangeTime:
            if (m_containers.empty() || !m_host->changeTime) {
                return E_FAIL;
            }
            return m_host->changeTime(m_folder, m_containers.back());
        default:
            return E_INVALIDARG;
    }
}

HRESULT NamespaceContextMenu::Restore(bool elsewhere) {
    const NamespaceMenuHost& host = *m_host;
    std::optional<NetworkRule> rule;
    try {
        // Read before anything else, so that a forbidden restore is refused before the person is
        // asked for a target.
        rule = host.ruleInForce ? host.ruleInForce() : RestoreRuleInForce();
    } catch (const std::exception&) {
        return E_FAIL;  // the rules could not be read: no restore past a rule unseen
    }
    if (rule && !rule->allowRestores) {
        if (host.tell) {
            host.tell(text(20209), text(20210));
        }
        // The person has been told, so this counts as handled; a cancelled dialog further down
        // returns S_OK as well.
        return S_OK;
    }
    std::shared_ptr<NamespaceStore> store;
    if (m_folder.GetManifest(&store) != S_OK || !store) {
        return E_FAIL;
    }
    const auto exists = host.exists ? host.exists : [](const std::u16string& path) {
        std::error_code error;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // something in the way.
        return std::filesystem::exists(std::filesystem::symlink_status(Utf8Of(path), error));
    };
    const NamespacePlace& place = m_folder.Place();
    const bool fileLevel = place.level == NamespaceLevel::File;
    // At file level the place is the file itself, so the base is its parent: "/srv/docs/a.txt"
    // gives "/srv/docs/".
    const std::u16string folderPath = fileLevel ? parentOf(place.path) : asFolder(place.path);
    // A single container counts as several, since it can hold many files; only one lone file with
    // a name gets the file name dialog.
    const bool several = m_singleName.empty() || !m_containers.empty();

    std::vector<RestorePick> files, containers;
    for (const auto& bytes : m_files) {
        const auto item = ReadItem(bytes.data(), bytes.size());
        if (fileLevel) {
            // At file level the picked items are versions of one file: the path is the same for
            // all, and each item's own backup time tells them apart.
            files.push_back({place.path, item->file.backupTime});
        } else {
            files.push_back({folderPath + item->name, place.time});
        }
    }
    for (const auto& bytes : m_containers) {
        const auto item = ReadItem(bytes.data(), bytes.size());
        // The trailing '/' marks a pick as a folder, which the checks below test with path.back().
        containers.push_back({asFolder(folderPath + item->name), place.time});
    }

    RestoreTargetRules rules;
    rules.exists = exists;
    std::vector<RestorePick> picks;
    bool existing = false;
    // Expands a folder pick into its rows with a trial build and looks for any whose target, as
    // given by targetOf, is already there. The trial build is dropped; the real one follows once
    // the overwrite answer is known.
    const auto anyRowExists = [&](const RestorePick& pick, const auto& targetOf) {
        RestoreTargetRules probe;
        probe.exists = exists;
        for (const RestoreRow& row : BuildRestore(*store, {pick}, probe).rows) {
            if (exists(targetOf(row.manifestPath))) {
                return true;
            }
        }
        return false;
    };
    if (!elsewhere) {
        // With the base, a target kept beside an existing file gets a name of its own.
        rules.base = folderPath;
        picks = files;
        picks.insert(picks.end(), containers.begin(), containers.end());
        const auto same = [](const std::u16string& path) { return path; };
        for (const RestorePick& pick : picks) {
            // For a folder, its own path is tested first: if it is gone, no file can be in it and
            // the trial build is saved.
            if (pick.path.back() == u'/' ? exists(pick.path) && anyRowExists(pick, same)
                                         : exists(pick.path)) {
                existing = true;
                break;
            }
        }
    } else if (several) {
        if (!host.chooseFolder) {
            return E_FAIL;
        }
        const auto chosen = host.chooseFolder();
        if (!chosen || chosen->empty()) {
            return S_OK;
        }
        rules.destination = asFolder(*chosen);
        rules.base = folderPath;
        picks = containers;
        picks.insert(picks.end(), files.begin(), files.end());
        // Where a file goes below the destination: its path less the base, or its whole path
        // less its leading '/' without one.
        const auto targetOf = [&](std::u16string path) {
            // With base "/srv/docs/" and destination "/tmp/out/", "/srv/docs/a/b.txt" loses 10
            // characters and becomes "/tmp/out/a/b.txt". With an empty base, "/srv/b.txt" becomes
            // "/tmp/out/srv/b.txt".
            path.erase(0, std::min(path.size(), folderPath.size()));
            while (!path.empty() && path[0] == u'/') {
                path.erase(0, 1);
            }
            return rules.destination + path;
        };
        for (const RestorePick& pick : picks) {
            if (pick.path.back() == u'/' ? anyRowExists(pick, targetOf)
                                         : exists(targetOf(pick.path))) {
                existing = true;
                break;
            }
        }
    } else {
        if (!host.chooseFileName) {
            return E_FAIL;
        }
        // front() is sure to exist here: a name in m_singleName and no containers mean that the
        // one picked item is a file.
        const RestorePick pick = files.front();
        const auto chosen = host.chooseFileName(pick.path);
        if (!chosen || chosen->empty()) {
            return S_OK;
        }
        // The dialog has asked about an existing file already.
        if (host.ensureToken && !host.ensureToken()) {
            return S_OK;
        }
        const std::u16string folder = parentOf(*chosen);
        rules.base = parentOf(pick.path);
        rules.destination = folder;
        rules.overwrite = true;
        RestoreBuild build = BuildRestore(*store, {pick}, rules);
        // Without a row there is nothing to rename, and Finish reports the empty build.
        if (build.rows.size() == 1) {
            build.rows[0].targetPath = *chosen;  // under the chosen name, on the same volume
        }
        return Finish(std::move(build), rule);
    }
    if (existing) {
        // Without a handler the answer is 0, cancel, so nothing is overwritten unasked.
        const int answer = host.askOverwrite ? host.askOverwrite(several ? u"" : m_singleName) : 0;
        if (answer == 0) {
            return S_OK;
        }
        // Answer 1 leaves overwrite off, and BuildRestore then has rules.exists and rules.base to
        // find a free name with.
        rules.overwrite = answer == 2;
    }
    // Comes after the questions, so a person who cancels is not made to sign in first.
    if (host.ensureToken && !host.ensureToken()) {
        return S_OK;
    }
    return Finish(BuildRestore(*store, picks, rules), rule);
}

HRESULT NamespaceContextMenu::Finish(RestoreBuild build, const std::optional<NetworkRule>& rule) {
    const NamespaceMenuHost& host = *m_host;
    const auto tell = [&](std::u16string message, std::u16string caption) {
        if (host.tell) {
            host.tell(message, caption);
        }
    };
    const auto ask = [&](std::u16string message, std::u16string caption) {
        // Without a handler the answer is No, so a warning that cannot be shown stops the restore.
        return host.ask && host.ask(message, caption);
    };
    if (build.rows.empty()) {
        // A request of no file would be queued and reported as begun while nothing happens.
        tell(u"Nothing selected can be restored.", text(1001));
        return E_FAIL;
    }
    // Nothing is queued until every check passed, so saying No leaves nothing behind.
    std::int64_t total = 0;
    for (const auto& [volume, bytes] : build.volumeBytes) {
        total += bytes;
        const auto free = host.freeBytes ? host.freeBytes(volume) : freeOnDisk(volume);
        // Unknown free space asks nothing, and a restore that fits exactly passes. The question
        // comes once for each volume that is too small, and one No ends it all.
        if (free && *free < static_cast<std::uint64_t>(bytes) &&
            !ask(BrandedFormat(20110, {Utf16Of(volume), FormatByteSize(bytes),
                                       FormatByteSize(static_cast<std::int64_t>(*free))}),
                 text(20111))) {
            return S_OK;
        }
    }
    if (rule) {
        // -1 means no limit. The total over all volumes is compared, and reaching the limit is
        // still allowed: with a limit of 1000, 1000 bytes pass and 1001 do not.
        if (rule->disallowRestoresLargerThan != -1 && total > rule->disallowRestoresLargerThan) {
            tell(text(20211), text(20212));
            return S_OK;
        }
        if (rule->warnRestores && !ask(text(20213), text(20214))) {
            return S_OK;
        }
    }
    // No queue handler gives -1 too, so both cases end in the same message and nothing is sent to
    // the service.
    const std::int64_t id = host.queue ? host.queue(build) : -1;
    if (id < 0) {
        tell(u"The restore could not be queued.", text(1001));
        return E_FAIL;
    }
    // A service that does not hear this finds the request queued when it next looks.
    if (host.send) {
        host.send(brelloc::pipe::PipeMessage(brelloc::pipe::PipeMessageId::QM_BEGIN_RESTORE));
    }
    if (host.showProgress) {
        host.showProgress();
    }
    return S_OK;
}

}  // namespace Shell

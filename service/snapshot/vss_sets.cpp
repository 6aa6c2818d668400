#include "service/snapshot/vss_sets.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include <wx/filefn.h>

#include "service/branding/branding.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/snapshot/writer_document.h"

namespace {

struct KnownWriter {
    const char* id;
    unsigned textId;
    bool perComponent;
};

constexpr KnownWriter kKnown[] = {
    {"b2014c9e-8711-4c5c-a5a9-3cf384484757", 1763, false},
    {"76fe1ac4-15f7-4bcd-987e-8e1acb462fb7", 1770, false},
    {"d76f5a28-3092-4589-ba48-2958fb88ce29", 1774, true},
    {"2707761b-2324-473d-88eb-eb007a359533", 21204, true},
    {"afbab4a2-367d-4d15-a586-71dbb18f8485", 1775, false},
    {"542da469-d3e1-473c-9f4f-7847f01fc64f", 1773, false},
    {"a65faa63-5ea8-4ebc-9dbd-a0c4db26912a", 1771, true},
    {"f8544ac1-0611-4fa5-b04b-f7ee00b03277", 1772, true},
    {"66841cd4-6ded-4f4b-8f17-fd23f8ddc3de", 20390, true},
};

constexpr std::uint32_t kEntryFlags = 288;

// A GUID text's 16 bytes in memory order (the first three fields little-endian).
std::array<unsigned char, 16> GuidBytes(const wxString& guid) {
    std::array<unsigned char, 16> bytes{};
    wxString hex = guid;
    hex.Replace("-", "");
    auto byteAt = [&](std::size_t i) {
        unsigned long v = 0;
        hex.Mid(i * 2, 2).ToULong(&v, 16);
        return static_cast<unsigned char>(v);
    };
    const std::size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[i] = byteAt(order[i]);
    }
    return bytes;
}

wxString GuidText(const std::array<unsigned char, 16>& b) {
    return wxString::Format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                            b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10],
                            b[11], b[12], b[13], b[14], b[15]);
}

bool HasSet(const ConfigurationStore& store, const wxString& id) {
    if (!store.sets) {
        return false;
    }
    for (const BackupSet& set : store.sets->sets) {
        if (set.guid.CmpNoCase(id) == 0) {
            return true;
        }
    }
    return false;
}

bool AddSet(ConfigurationStore& store, const wxString& id, unsigned textId, const wxString& suffix,
            const wxString& entry, const wxString& writerId) {
    if (!store.sets || HasSet(store, id)) {
        return false;
    }
    BackupSet set;
    set.guid = id;
    set.name = VssSetName(textId, suffix);
    for (const std::string& language : Branding::GetStringLanguages()) {
        set.localizedNames[wxString::FromUTF8(language)] = VssSetName(textId, suffix, language);
    }
    set.components.SetFlags(entry, kEntryFlags);
    set.selected = IsVssSetSelected(writerId, store);
    set.shadowCopySet = true;
    store.sets->sets.push_back(std::move(set));
    return true;
}

}  // namespace

int KnownWriterIndex(const wxString& writerId) {
    for (int i = 0; i < static_cast<int>(std::size(kKnown)); ++i) {
        if (writerId.CmpNoCase(kKnown[i].id) == 0) {
            return i;
        }
    }
    return -1;
}

wxString ComponentSetId(const wxString& writerId, const wxString& componentName) {
    std::array<unsigned char, 16> bytes = GuidBytes(writerId);
    std::string utf16;
    for (wxUniChar c : componentName) {
        const std::uint32_t v = c.GetValue();
        auto unit = [&utf16](std::uint32_t u) {
            utf16 += static_cast<char>(u & 0xFF);
            utf16 += static_cast<char>((u >> 8) & 0xFF);
        };
        if (v >= 0x10000) {
            unit(0xD800 + ((v - 0x10000) >> 10));
            unit(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
            unit(v);
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(utf16.data(), utf16.size(), digest, &length, EVP_md5(), nullptr);
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[i] ^= digest[i];
    }
    return GuidText(bytes);
}

wxString VssSetName(unsigned textId, const wxString& suffix, const std::string& language) {
    const wchar_t* text =
        language.empty() ? Branding::GetString(textId) : Branding::GetString(textId, {language});
    wxString name = "[VSS] " + wxString(text != nullptr ? text : L"");
    if (!suffix.empty()) {
        name += " - " + suffix;
    }
    return name;
}

wxString ComponentDisplayName(const WriterComponent& c) {
    if (!c.caption.empty() && !c.caption.Contains("\n")) {
        return c.caption;
    }
    // Built from runs of '?' so that no "??-" in a literal reads as a trigraph.
    const auto any = [](size_t n) { return wxString('?', n); };
    const bool guidName =
        wxMatchWild(any(8) + "-" + any(4) + "-" + any(4) + "-" + any(4) + "-" + any(12), c.name,
                    false) ||
        wxMatchWild(any(8) + "-" + any(4) + "-" + any(4) + "-" + any(16), c.name, false);
    return guidName && !c.logicalPath.empty() ? c.logicalPath : c.name;
}

bool AddWriterSet(ConfigurationStore& store, int row) {
    const wxString id = kKnown[row].id;
    return AddSet(store, id, kKnown[row].textId, {}, "VSS/" + id + "/*", id);
}

bool AddComponentSet(ConfigurationStore& store, int row, const wxString& componentName,
                     const wxString& displayName) {
    const wxString writer = kKnown[row].id;
    return AddSet(store, ComponentSetId(writer, componentName), kKnown[row].textId, displayName,
                  "VSS/" + writer + "/" + componentName, writer);
}

bool IsVssSetSelected(const wxString& writerId, const ConfigurationStore& store) {
    if (writerId.CmpNoCase("76fe1ac4-15f7-4bcd-987e-8e1acb462fb7") != 0 || !store.sets) {
        return false;
    }
    for (const BackupSet& set : store.sets->sets) {
        if (set.selected && set.guid.CmpNoCase("b6d3b441-51d2-49c1-a96d-faac545a8de5") == 0) {
            return true;
        }
    }
    return false;
}

bool EnsureVssBackupSets(const WriterSet& writers, ConfigurationStore& store) {
    int added = 0;
    for (const WriterRecord& w : writers) {
        const int row = KnownWriterIndex(w.writerId);
        if (row < 0) {
            continue;
        }
        if (!kKnown[row].perComponent) {
            added += AddWriterSet(store, row) ? 1 : 0;
            continue;
        }
        // A component that cannot be chosen alone and that no selectable component covers
        // makes the writer one set.
        bool whole = false;
        for (std::size_t i = 0; i < w.components.size() && !whole; ++i) {
            if (w.components[i].selectable) {
                continue;
            }
            bool covered = false;
            for (std::size_t j = 0; j < w.components.size(); ++j) {
                covered = covered || (w.components[j].selectable && IsBelow(w, j, i));
            }
            whole = !covered;
        }
        if (whole) {
            added += AddWriterSet(store, row) ? 1 : 0;
            continue;
        }
        for (const WriterComponent& c : w.components) {
            if (c.selectable) {
                added += AddComponentSet(store, row, c.name, ComponentDisplayName(c)) ? 1 : 0;
            }
        }
    }
    return added > 0;
}

// One named section of the registry settings: typed, cached, thread-safe reads of a value from
// the machine layer (HKLM\Software\<root>\<section>), optionally the user's own layer first
// (HKCU\...), and the per-value forced flags of HKLM\Software\<root>\forced ("<section>.<name>",
// non-zero = forced; a forced value ignores the user layer).
//
// Caches: per layer and type, filled by reads (found values and known absences) and emptied
// when the layer's key reports a change, which any process's write causes (wxRegKey change
// notification). An absence is cached as such: every caller gets the default it passes.
// Pinned values: a value written to the machine layer while forced, or a forced flag written,
// is returned by later reads of that layer until DeleteValue or ClearPinnedValues.
//
// Storage: bool and 32-bit as REG_DWORD (a REG_SZ holding a whole C number in 32 bits is read
// too), 64-bit as decimal REG_SZ, lists as REG_MULTI_SZ, bytes as REG_BINARY, secrets as
// REG_BINARY sealed by the installed SettingsSecretCodec (none installed: secret writes fail
// and secret reads give the default).
//
// Held values: a 32-bit value held in memory stands in for the key in every GetInt/GetBool and
// takes every WriteInt of the key to the machine or user layer (which then reports success and
// leaves the registry alone), until released: a setting previewed before it is saved.
//
// Thread safety: any thread; one recursive lock per object guards caches, pinned values, held
// values and the key objects. Nothing throws except std::bad_alloc.
#pragma once

#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/settings/wxregkey.h"

// Seals and opens secret values (installed once at start-up by the code that owns the
// machine's and the user's protection keys). `forMachine` is the section's protection scope.
class SettingsSecretCodec {
public:
    virtual ~SettingsSecretCodec() = default;
    virtual std::optional<std::string> Seal(const std::string& plain, bool forMachine) = 0;
    virtual std::optional<std::string> Open(const std::string& sealed, bool forMachine) = 0;
};

class SettingsSection {
public:
    enum Layer { MachineLayer = 0, UserLayer = 1, ForcedLayer = 2 };

    // `protectForMachine`: secrets readable by any account of the machine (else the user's).
    SettingsSection(const wxString& section, bool protectForMachine);
    SettingsSection(const SettingsSection&) = delete;
    SettingsSection& operator=(const SettingsSection&) = delete;

    const wxString& GetName() const { return m_section; }

    // Typed reads; `userFirst` looks in the user layer first unless the value is forced.
    wxString GetString(const wxString& name, const wxString& def, bool userFirst = false);
    bool GetBool(const wxString& name, bool def, bool userFirst = false);
    std::int32_t GetInt(const wxString& name, std::int32_t def, bool userFirst = false);
    std::int64_t GetInt64(const wxString& name, std::int64_t def, bool userFirst = false);
    wxString GetEncryptedString(const wxString& name, const wxString& def);
    wxMemoryBuffer ReadEncryptedBinary(const wxString& name, const wxMemoryBuffer& def);

    // Machine-layer writes; true when the registry write succeeded.
    bool SetString(const wxString& name, const wxString& value) {
        return WriteString(MachineKey(), name, value);
    }
    bool SetBool(const wxString& name, bool value) {
        return WriteInt(MachineKey(), name, value ? 1 : 0);
    }
    bool SetInt(const wxString& name, std::int32_t value) {
        return WriteInt(MachineKey(), name, value);
    }
    bool SetInt64(const wxString& name, std::int64_t value);
    bool SetEncryptedString(const wxString& name, const wxString& value);
    bool WriteEncryptedBinary(const wxMemoryBuffer& value, const wxString& name);
    // Writes DWORD 1 under `name` into every user's own "state" key.
    bool SetForAllUserStates(const wxString& name);

    // Layer primitives on one of the section's keys or any other key; the out value is set
    // only when found.
    bool ReadString(wxRegKey& key, const wxString& name, wxString& value);
    bool ReadInt(wxRegKey& key, const wxString& name, std::int32_t& value);
    bool ReadBinary(wxRegKey& key, const wxString& name, wxMemoryBuffer& value);
    bool ReadList(wxRegKey& key, const wxString& name, wxArrayString& value);
    bool WriteString(wxRegKey& key, const wxString& name, const wxString& value);
    bool WriteInt(wxRegKey& key, const wxString& name, std::int64_t value);
    bool WriteBinary(wxRegKey& key, const wxString& name, const wxMemoryBuffer& value);
    bool WriteList(wxRegKey& key, const wxString& name, const wxArrayString& value);
    // Always true.
    bool DeleteValue(wxRegKey& key, const wxString& name);

    bool IsForced(const wxString& name);
    bool SetForced(const wxString& name, bool flag);
    // True when the machine layer cannot be opened for writing; tested on every call.
    bool IsReadOnly();
    // The first answer of IsReadOnly, kept for the life of the object (the per-value
    // read-only queries of the accessor families).
    bool IsReadOnlyCached();

    void ClearLayerCache(int layer);
    void ClearPinnedValues();

    // Replaces an earlier held value of `name`.
    void HoldValue(const wxString& name, std::int32_t value);
    // The value that was held, or none when `name` was not held.
    std::optional<std::int32_t> ReleaseHeldValue(const wxString& name);

    wxRegKey& MachineKey() { return m_keys[MachineLayer]; }
    wxRegKey& UserKey() { return m_keys[UserLayer]; }
    wxRegKey& ForcedKey() { return m_keys[ForcedLayer]; }

    // Process-wide; the codec outlives every section.
    static void SetSecretCodec(SettingsSecretCodec* codec);

private:
    template <class T>
    using Cache = std::unordered_map<wxString, std::optional<T>>;
    template <class T>
    using Pins = std::unordered_map<wxString, T>;

    struct LayerCaches {
        Cache<wxString> text;
        Cache<std::int32_t> ints;
        Cache<std::string> bytes;
        Cache<wxArrayString> lists;
    };

    int layerOf(const wxRegKey& key) const;
    // Empties the layer's caches and re-arms its watch when its key changed. Holds the lock.
    void checkLayer(int layer);
    bool readRawLocked(wxRegKey& key, const wxString& name, wxRegKey::ValueType* type,
                       std::string* bytes);
    template <class T, class Convert>
    bool readLayer(wxRegKey& key, const wxString& name, T& value, Cache<T> LayerCaches::*cache,
                   Pins<T>* pins, Convert convert);
    bool readText(wxRegKey& key, const wxString& name, wxString& value);
    // `stored` gives the type and bytes `write` stores: a value already stored so is not
    // written again.
    template <class T>
    bool writeLayer(wxRegKey& key, const wxString& name, const T& value, Pins<T>* pins,
                    bool (*write)(wxRegKey&, const wxString&, const T&),
                    std::pair<wxRegKey::ValueType, std::string> (*stored)(const T&));
    bool beginUserFirst(const wxString& name, bool userFirst);
    void copyToUserCache(const wxString& name, const wxString* text, const std::int32_t* number);
    std::string forcedName(const wxString& name) const;

    wxRegKey m_keys[3];
    wxString m_section;
    LayerCaches m_caches[3];
    Pins<wxString> m_pinnedText;
    Pins<std::int32_t> m_pinnedInts;
    Pins<std::string> m_pinnedBytes;
    Pins<wxArrayString> m_pinnedLists;
    std::unordered_map<wxString, std::int32_t> m_held;
    bool m_protectForMachine;
    int m_readOnly = 0;  // 1 read-only, -1 writable, 0 not yet tested
    std::recursive_mutex m_lock;
};

// Parses the whole text as a C number (decimal, "0x" hex or leading-"0" octal) that fits 32 bits
// (a DWORD's bits are taken as signed).
std::optional<std::int32_t> ParseSettingsInt(const wxString& text);
// The leading 64-bit decimal number of the text (blanks skipped, the rest ignored).
std::optional<std::int64_t> ParseSettingsInt64(const wxString& text);

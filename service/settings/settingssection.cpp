/*
 * Reads and writes one named section of settings across three registry layers: machine, user and
 * forced. A read tries the values pinned in memory, then the layer's cache, then the registry, and
 * caches what it finds, including that nothing was there. Writes go to the registry and leave the
 * caches alone; a stale entry goes when the key's change check fires or the cache is cleared. The
 * getters on top choose the layers, and a name flagged in the forced layer is read from the
 * machine layer only. One lock guards keys, caches, pins and held values.
 */
#include "service/settings/settingssection.h"

#include <wx/log.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "service/settings/logsilence.h"
#include "service/settings/rootsettings.h"

namespace {

constexpr long kLastSetFilter = 4;  // REG_NOTIFY_CHANGE_LAST_SET

// Returns a reference, so the same slot serves the setter and the readers. The codec is not owned
// or deleted here and must outlive its use by the sections.
SettingsSecretCodec*& codecSlot() {
    static SettingsSecretCodec* codec = nullptr;
    return codec;
}

bool isTextType(wxRegKey::ValueType type) {
    return type == wxRegKey::Type_String || type == wxRegKey::Type_Expand_String;
}

// Stored text may carry its terminators. For a multi-string this also drops empty items at the
// end.
std::string withoutTrailingNuls(std::string bytes) {
    while (!bytes.empty() && bytes.back() == '\0')
        bytes.pop_back();
    return bytes;
}

// A non-text type gives nothing, so a DWORD read as text counts as missing. Only the expandable
// type has its environment variables replaced.
std::optional<wxString> textOf(wxRegKey::ValueType type, const std::string& bytes) {
    if (!isTextType(type))
        return std::nullopt;
    std::string text = withoutTrailingNuls(bytes);
    if (type == wxRegKey::Type_Expand_String)
        text = platform::ExpandEnvironmentStrings(text);
    return wxString::FromUTF8(text.data(), text.size());
}

// Takes a four-byte DWORD or a number kept as text, so the string "0x10" reads as 16.
std::optional<std::int32_t> intOf(wxRegKey::ValueType type, const std::string& bytes) {
    if (type == wxRegKey::Type_Dword && bytes.size() == 4) {
        std::int32_t value = 0;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }
    if (auto text = textOf(type, bytes))
        return ParseSettingsInt(*text);
    return std::nullopt;
}

// Accepts any type; ReadEncryptedBinary relies on this to see the empty text that marks a cleared
// secret.
std::optional<std::string> bytesOf(wxRegKey::ValueType, const std::string& bytes) {
    return bytes;
}

// Plain text is accepted as well and split at its NULs: "abc" gives one item, and the bytes a,
// NUL, b, NUL, NUL give "a" and "b".
std::optional<wxArrayString> listOf(wxRegKey::ValueType type, const std::string& bytes) {
    if (!isTextType(type) && type != wxRegKey::Type_Multi_String)
        return std::nullopt;
    std::string all = withoutTrailingNuls(bytes);
    wxArrayString list;
    if (all.empty())
        return list;
    size_t start = 0;
    while (true) {
        size_t end = all.find('\0', start);
        // For the last piece end is npos; substr cuts the oversized length to what is left.
        std::string piece = all.substr(start, end - start);
        list.push_back(wxString::FromUTF8(piece.data(), piece.size()));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return list;
}

bool writeText(wxRegKey& key, const wxString& name, const wxString& value) {
    return key.SetValue(name, value);
}
bool writeNumber(wxRegKey& key, const wxString& name, const std::int32_t& value) {
    // Going through the unsigned type keeps -1 as 4294967295, which fits a DWORD, instead of a
    // sign-extended 64-bit long.
    return key.SetValue(name, static_cast<long>(static_cast<std::uint32_t>(value)));
}
bool writeBytes(wxRegKey& key, const wxString& name, const std::string& value) {
    wxMemoryBuffer buffer;
    buffer.AppendData(value.data(), value.size());
    return key.SetValue(name, buffer);
}
bool writeStrings(wxRegKey& key, const wxString& name, const wxArrayString& value) {
    return key.SetValue(name, value);
}

// What each write above stores, as the hive holds it.
using StoredValue = std::pair<wxRegKey::ValueType, std::string>;
// These forms are compared with the raw bytes in writeLayer to skip needless writes. A form that
// differs from what the registry returns costs a repeated write, not a wrong value.
StoredValue storedText(const wxString& value) {
    return {wxRegKey::Type_String, value.utf8_string()};
}
StoredValue storedNumber(const std::int32_t& value) {
    return {wxRegKey::Type_Dword, std::string(reinterpret_cast<const char*>(&value), 4)};
}
StoredValue storedBytes(const std::string& value) {
    return {wxRegKey::Type_Binary, value};
}
// Each item ends in a NUL and one more closes the list, so "a" and "b" take five bytes.
StoredValue storedStrings(const wxArrayString& value) {
    std::string bytes;
    for (const wxString& item : value) {
        bytes += item.utf8_string();
        bytes += '\0';
    }
    bytes += '\0';
    return {wxRegKey::Type_Multi_String, bytes};
}

std::string bufferBytes(const wxMemoryBuffer& buffer) {
    return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

wxMemoryBuffer toBuffer(const std::string& bytes) {
    wxMemoryBuffer buffer;
    buffer.AppendData(bytes.data(), bytes.size());
    return buffer;
}

}  // namespace

std::optional<std::int32_t> ParseSettingsInt(const wxString& text) {
    std::string bytes = text.utf8_string();
    if (bytes.empty())
        return std::nullopt;
    // strtol sets errno on overflow but does not clear it, so an older error would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8. The check below refuses anything
    // left over, such as "30 min".
    long value = std::strtol(bytes.c_str(), &end, 0);
    if (errno != 0 || end == bytes.c_str() || *end != '\0')
        return std::nullopt;
    // C long is 64-bit here: only what a DWORD can hold is a 32-bit value.
    if (value < INT32_MIN || value > static_cast<long>(UINT32_MAX))
        return std::nullopt;
    // Values above INT32_MAX keep their bits, so "4294967295" becomes -1, just as the same DWORD
    // would.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Looser than ParseSettingsInt: decimal only, and trailing text is ignored, so "30 min" gives 30.
std::optional<std::int64_t> ParseSettingsInt64(const wxString& text) {
    long long value = 0;
    if (std::sscanf(text.utf8_string().c_str(), "%lld", &value) != 1)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

void SettingsSection::SetSecretCodec(SettingsSecretCodec* codec) {
    codecSlot() = codec;
}

SettingsSection::SettingsSection(const wxString& section, bool protectForMachine)
    : m_section(section), m_protectForMachine(protectForMachine) {
    m_keys[MachineLayer].SetName(GetMachineRootKeyPath() + "\\" + section);
    m_keys[UserLayer].SetName(GetUserRootKeyPath() + "\\" + section);
    // The forced key is the root shared by all sections, so its value names carry the section as a
    // prefix; see forcedName.
    m_keys[ForcedLayer].SetName(GetForcedRootKeyPath());
    // Failure to create a key is silent and not fatal: a key that does not exist simply reads as
    // having no values.
    ScopedLogSilence quiet;
    m_keys[MachineLayer].Create(true, wxRegKey::Read);
    m_keys[UserLayer].Create(true, wxRegKey::Read);
}

// Compares addresses, not paths. A key object from outside gives -1 even for the same path, and
// then has no cache and no pins.
int SettingsSection::layerOf(const wxRegKey& key) const {
    for (int layer = 0; layer < 3; ++layer) {
        if (&key == &m_keys[layer])
            return layer;
    }
    return -1;
}

void SettingsSection::checkLayer(int layer) {
    wxRegKey& key = m_keys[layer];
    if (!key.HasChanged())
        return;
    // The cache is emptied and the notification armed again before the caller reads the key, so a
    // change made after that can still be noticed by the next check.
    ClearLayerCache(layer);
    key.NotifyChange(false, kLastSetFilter, false);
}

// The caller must hold m_lock, since the key objects are shared between threads.
bool SettingsSection::readRawLocked(wxRegKey& key, const wxString& name, wxRegKey::ValueType* type,
                                    std::string* bytes) {
    if (!key.Exists(wxRegKey::Read))
        return false;
    return key.QueryRaw(name, type, bytes);
}

// Common path of the typed reads. False leaves the caller's value untouched, and a value whose
// type cannot be converted counts as missing.
template <class T, class Convert>
bool SettingsSection::readLayer(wxRegKey& key, const wxString& name, T& value,
                                Cache<T> LayerCaches::*cache, Pins<T>* pins, Convert convert) {
    ScopedLogSilence quiet;
    // Calls below take this lock again, as does the IsForced call made inside writeLayer, so
    // m_lock must allow the same thread to enter repeatedly.
    std::lock_guard lock(m_lock);
    int layer = layerOf(key);
    // Pins hold what this process wrote to the forced layer or to a forced machine value. They win
    // over later registry changes until DeleteValue or ClearPinnedValues removes them.
    if ((layer == MachineLayer || layer == ForcedLayer) && pins) {
        auto pinned = pins->find(name);
        if (pinned != pins->end()) {
            value = pinned->second;
            return true;
        }
    }
    if (layer >= 0) {
        checkLayer(layer);
        auto& entries = m_caches[layer].*cache;
        auto cached = entries.find(name);
        if (cached != entries.end()) {
            // An empty entry records that the value was missing, which spares another registry
            // read.
            if (!cached->second)
                return false;
            value = *cached->second;
            return true;
        }
    }
    wxRegKey::ValueType type = wxRegKey::Type_None;
    std::string bytes;
    std::optional<T> found;
    if (readRawLocked(key, name, &type, &bytes))
        found = convert(type, bytes);
    if (layer >= 0)
        (m_caches[layer].*cache)[name] = found;
    if (!found)
        return false;
    value = *found;
    return true;
}

bool SettingsSection::ReadString(wxRegKey& key, const wxString& name, wxString& value) {
    return readLayer(key, name, value, &LayerCaches::text, &m_pinnedText, textOf);
}

bool SettingsSection::ReadInt(wxRegKey& key, const wxString& name, std::int32_t& value) {
    return readLayer(key, name, value, &LayerCaches::ints, &m_pinnedInts, intOf);
}

bool SettingsSection::ReadBinary(wxRegKey& key, const wxString& name, wxMemoryBuffer& value) {
    std::string bytes;
    if (!readLayer(key, name, bytes, &LayerCaches::bytes, &m_pinnedBytes, bytesOf))
        return false;
    value = toBuffer(bytes);
    return true;
}

bool SettingsSection::ReadList(wxRegKey& key, const wxString& name, wxArrayString& value) {
    return readLayer(key, name, value, &LayerCaches::lists, &m_pinnedLists, listOf);
}

// Common path of the typed writes: pin if forced, skip if nothing would change, create the key if
// needed, then write.
template <class T>
bool SettingsSection::writeLayer(wxRegKey& key, const wxString& name, const T& value, Pins<T>* pins,
                                 bool (*write)(wxRegKey&, const wxString&, const T&),
                                 StoredValue (*stored)(const T&)) {
    ScopedLogSilence quiet;
    // Held for the whole write: the key objects are shared with readers.
    std::lock_guard lock(m_lock);
    int layer = layerOf(key);
    // The pin is set before the write and stays even if the write fails.
    if (layer == ForcedLayer || (layer == MachineLayer && IsForced(name)))
        (*pins)[name] = value;
    // Every write is a commit of its own, flushed to disk: a job that changed nothing would
    // otherwise pay dozens of them rewriting the values it read.
    StoredValue now;
    // Both type and bytes must match, so the same text stored as an expandable string is written
    // again as a plain one.
    if (readRawLocked(key, name, &now.first, &now.second) && now == stored(value))
        return true;
    // The result of the creation is not checked; a failure shows in the write that follows.
    if (!key.Exists(wxRegKey::Read))
        key.Create(true, wxRegKey::Read);
    return write(key, name, value);
}

bool SettingsSection::WriteString(wxRegKey& key, const wxString& name, const wxString& value) {
    return writeLayer(key, name, value, &m_pinnedText, writeText, storedText);
}

bool SettingsSection::WriteInt(wxRegKey& key, const wxString& name, std::int64_t value) {
    if (value < INT32_MIN || value > static_cast<std::int64_t>(UINT32_MAX))
        return false;  // not a 32-bit value: refused rather than cut
    // Signed and unsigned callers share the 32 bits: -1 and 4294967295 store the same DWORD.
    std::int32_t number = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    {
        std::lock_guard lock(m_lock);
        auto held = m_held.find(name);
        // While a name is held, a write changes only the copy in memory and reports success.
        // Forced flags are exempt and still reach the registry.
        if (held != m_held.end() && layerOf(key) != ForcedLayer) {
            held->second = number;
            return true;
        }
    }
    return writeLayer(key, name, number, &m_pinnedInts, writeNumber, storedNumber);
}

bool SettingsSection::WriteBinary(wxRegKey& key, const wxString& name,
                                  const wxMemoryBuffer& value) {
    return writeLayer(key, name, bufferBytes(value), &m_pinnedBytes, writeBytes, storedBytes);
}

bool SettingsSection::WriteList(wxRegKey& key, const wxString& name, const wxArrayString& value) {
    return writeLayer(key, name, value, &m_pinnedLists, writeStrings, storedStrings);
}

bool SettingsSection::DeleteValue(wxRegKey& key, const wxString& name) {
    ScopedLogSilence quiet;
    std::lock_guard lock(m_lock);
    int layer = layerOf(key);
    // Without this, a pinned value would go on being read after its registry value is gone.
    if (layer == MachineLayer || layer == ForcedLayer) {
        m_pinnedText.erase(name);
        m_pinnedInts.erase(name);
        m_pinnedBytes.erase(name);
        m_pinnedLists.erase(name);
    }
    if (key.Exists(wxRegKey::Read) && key.HasValue(name))
        key.DeleteValue(name);
    return true;
}

// For section "scheduling" and value "automatic" the flag is named "scheduling.automatic".
std::string SettingsSection::forcedName(const wxString& name) const {
    return (m_section + "." + name).utf8_string();
}

// A missing or unreadable flag means not forced.
bool SettingsSection::IsForced(const wxString& name) {
    std::int32_t flag = 0;
    return ReadInt(ForcedKey(), wxString::FromUTF8(forcedName(name)), flag) && flag != 0;
}

bool SettingsSection::SetForced(const wxString& name, bool flag) {
    return WriteInt(ForcedKey(), wxString::FromUTF8(forcedName(name)), flag ? 1 : 0);
}

bool SettingsSection::IsReadOnly() {
    ScopedLogSilence quiet;
    std::lock_guard lock(m_lock);
    // A separate key object tries the write access, so the shared machine key keeps its read
    // access. The outcome is remembered as 1 for read-only and -1 for writable; 0 means not yet
    // probed.
    wxRegKey probe(MachineKey().GetName());
    bool readOnly = !probe.Open(wxRegKey::Write);
    m_readOnly = readOnly ? 1 : -1;
    return readOnly;
}

// Probes once and then repeats that answer; a later change of access rights shows only after a
// direct call of IsReadOnly.
bool SettingsSection::IsReadOnlyCached() {
    {
        std::lock_guard lock(m_lock);
        if (m_readOnly != 0)
            return m_readOnly > 0;
    }
    return IsReadOnly();
}

void SettingsSection::ClearLayerCache(int layer) {
    std::lock_guard lock(m_lock);
    m_caches[layer] = LayerCaches();
}

void SettingsSection::ClearPinnedValues() {
    std::lock_guard lock(m_lock);
    m_pinnedText.clear();
    m_pinnedInts.clear();
    m_pinnedBytes.clear();
    m_pinnedLists.clear();
}

// Replaces the "missing" entry that the failed user read has just cached, so the next user-first
// read is answered from the user layer's cache.
void SettingsSection::copyToUserCache(const wxString& name, const wxString* text,
                                      const std::int32_t* number) {
    std::lock_guard lock(m_lock);
    if (text)
        m_caches[UserLayer].text[name] = *text;
    if (number)
        m_caches[UserLayer].ints[name] = *number;
}

// Step 1 of a user-first read: whether it applies, after emptying both layers' caches when the
// machine key changed (the user cache holds copies of machine values).
bool SettingsSection::beginUserFirst(const wxString& name, bool userFirst) {
    // A forced name skips the user layer altogether, so a user's own value cannot override it.
    if (!userFirst || IsForced(name))
        return false;
    std::lock_guard lock(m_lock);
    if (MachineKey().HasChanged()) {
        ClearLayerCache(UserLayer);
        ClearLayerCache(MachineLayer);
        MachineKey().NotifyChange(false, kLastSetFilter, false);
    }
    return true;
}

// The default is returned but not cached as a value, so callers may pass different ones for the
// same name.
wxString SettingsSection::GetString(const wxString& name, const wxString& def, bool userFirst) {
    bool viaUser = beginUserFirst(name, userFirst);
    wxString value;
    if (viaUser && ReadString(UserKey(), name, value))
        return value;
    if (ReadString(MachineKey(), name, value)) {
        if (viaUser)
            copyToUserCache(name, &value, nullptr);
        return value;
    }
    return def;
}

std::int32_t SettingsSection::GetInt(const wxString& name, std::int32_t def, bool userFirst) {
    {
        std::lock_guard lock(m_lock);
        // A held value comes before all layers, even for a forced name.
        auto held = m_held.find(name);
        if (held != m_held.end())
            return held->second;
    }
    bool viaUser = beginUserFirst(name, userFirst);
    std::int32_t value = 0;
    if (viaUser && ReadInt(UserKey(), name, value))
        return value;
    if (ReadInt(MachineKey(), name, value)) {
        if (viaUser)
            copyToUserCache(name, nullptr, &value);
        return value;
    }
    return def;
}

// From here until ReleaseHeldValue, integer and boolean reads of the name, and integer writes to
// it, stay in memory.
void SettingsSection::HoldValue(const wxString& name, std::int32_t value) {
    std::lock_guard lock(m_lock);
    m_held[name] = value;
}

// Hands back the last held number without storing it; a caller who wants it kept must write it
// after the release.
std::optional<std::int32_t> SettingsSection::ReleaseHeldValue(const wxString& name) {
    std::lock_guard lock(m_lock);
    auto held = m_held.find(name);
    if (held == m_held.end())
        return std::nullopt;
    std::int32_t value = held->second;
    m_held.erase(held);
    return value;
}

// Booleans share the integer storage, pins and held values; any number other than 0 is true.
bool SettingsSection::GetBool(const wxString& name, bool def, bool userFirst) {
    return GetInt(name, def ? 1 : 0, userFirst) != 0;
}

std::int64_t SettingsSection::GetInt64(const wxString& name, std::int64_t def, bool userFirst) {
    bool viaUser = beginUserFirst(name, userFirst);
    wxString text;
    // A user text that is not a number gives the default; the machine value is not tried.
    if (viaUser && ReadString(UserKey(), name, text))
        return ParseSettingsInt64(text).value_or(def);
    if (ReadString(MachineKey(), name, text)) {
        auto value = ParseSettingsInt64(text);
        // Only text that parses is copied, so a bad machine value does not become the user layer's
        // answer.
        if (value && viaUser)
            copyToUserCache(name, &text, nullptr);
        return value.value_or(def);
    }
    return def;
}

// Stored as decimal text, because a DWORD cannot hold 64 bits; GetInt64 accordingly reads only
// text.
bool SettingsSection::SetInt64(const wxString& name, std::int64_t value) {
    return WriteString(MachineKey(), name, wxString::Format("%lld", static_cast<long long>(value)));
}

bool SettingsSection::SetEncryptedString(const wxString& name, const wxString& value) {
    std::string plain = value.utf8_string();
    // An empty secret is stored as empty text without the codec, which the readers below treat as
    // not set.
    if (plain.empty())
        return WriteString(MachineKey(), name, wxString());
    return WriteEncryptedBinary(toBuffer(plain), name);
}

bool SettingsSection::WriteEncryptedBinary(const wxMemoryBuffer& value, const wxString& name) {
    SettingsSecretCodec* codec = codecSlot();
    if (!codec)
        return false;  // never stored in the clear
    // The protection scope passed here must be the one given to Open, so a section has to be
    // constructed with the same flag for reading and writing.
    auto sealed = codec->Seal(bufferBytes(value), m_protectForMachine);
    if (!sealed)
        return false;
    return WriteBinary(MachineKey(), name, toBuffer(*sealed));
}

wxMemoryBuffer SettingsSection::ReadEncryptedBinary(const wxString& name,
                                                    const wxMemoryBuffer& def) {
    wxMemoryBuffer stored;
    // Two bytes or fewer cannot be told from a cleared secret and count as unset.
    if (!ReadBinary(MachineKey(), name, stored) || stored.GetDataLen() <= 2)
        return def;
    std::optional<std::string> plain;
    if (SettingsSecretCodec* codec = codecSlot())
        plain = codec->Open(bufferBytes(stored), m_protectForMachine);
    // A value that is there but cannot be opened gives an empty buffer and not the default, which
    // keeps it apart from a value that was never set.
    if (!plain || plain->empty()) {
        wxLogError("Failed to get encrypted value from registry key: %s", name);
        return wxMemoryBuffer();
    }
    return toBuffer(*plain);
}

wxString SettingsSection::GetEncryptedString(const wxString& name, const wxString& def) {
    wxMemoryBuffer stored;
    // Checked here first so that an unset value gives the default, while one that fails to open
    // gives an empty string.
    if (!ReadBinary(MachineKey(), name, stored) || stored.GetDataLen() <= 2)
        return def;
    wxMemoryBuffer plain = ReadEncryptedBinary(name, wxMemoryBuffer());
    return wxString::FromUTF8(static_cast<const char*>(plain.GetData()), plain.GetDataLen());
}

// Writes 1 under the name in the "state" key of each user hive found under HKEY_USERS, creating
// the key where needed.
bool SettingsSection::SetForAllUserStates(const wxString& name) {
    ScopedLogSilence quiet;
    wxRegKey users(wxRegKey::HKUSR, wxString());
    wxString user;
    long index = 0;
    bool allWritten = true;
    for (bool more = users.GetFirstKey(user, index); more; more = users.GetNextKey(user, index)) {
        if (user == ".DEFAULT" || user.Contains("_Classes"))
            continue;
        wxRegKey state(
            wxString::Format("HKEY_USERS\\%s\\Software\\%s\\state", user, GetSettingsRootName()));
        // The write stands before the && so that one failure does not stop the remaining users.
        // These keys belong to no layer, so nothing is pinned.
        allWritten = WriteInt(state, name, 1) && allWritten;
    }
    return allWritten;
}

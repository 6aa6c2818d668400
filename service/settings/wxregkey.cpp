/*
 * Wraps one registry key, named by a root and a path below it, around a handle opened on demand.
 * Reads, writes and enumeration call ensureOpen, which opens the key or reopens it with wider
 * rights; most failures end in fail, which keeps the error code and logs a translated text. A
 * change watch adds an event and the word m_watch, which records what the event is armed for, and
 * opening and closing must keep key, event and word in step. Even const reads may replace the
 * handle, so they are not independent of other calls on the same object.
 */
#include "service/settings/wxregkey.h"

#include <wx/log.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "service/settings/logsilence.h"
#include "service/settings/translation.h"

namespace {

using platform::DWORD;
using platform::HKEY;

// One root with both its spellings: SetName accepts either, GetName picks one by its flag.
struct RootName {
    wxRegKey::StdKey root;
    const char* shortName;
    const char* longName;
};
constexpr RootName kRoots[] = {
    {wxRegKey::HKCR, "HKCR", "HKEY_CLASSES_ROOT"},
    {wxRegKey::HKCU, "HKCU", "HKEY_CURRENT_USER"},
    {wxRegKey::HKLM, "HKLM", "HKEY_LOCAL_MACHINE"},
    {wxRegKey::HKUSR, "HKU", "HKEY_USERS"},
};

HKEY rootHandle(wxRegKey::StdKey root) {
    switch (root) {
        case wxRegKey::HKCR:
            return HKEY_CLASSES_ROOT;
        case wxRegKey::HKCU:
            return HKEY_CURRENT_USER;
        case wxRegKey::HKUSR:
            return HKEY_USERS;
        case wxRegKey::HKLM:
            break;
    }
    return HKEY_LOCAL_MACHINE;
}

platform::REGSAM rightsOf(long mode) {
    platform::REGSAM rights = 0;
    if (mode & wxRegKey::Notify)
        rights |= platform::KEY_NOTIFY;
    // Read and Write are compared as whole masks: a mode with only some bits of Read gets no
    // KEY_READ, while any bit of Notify or Delete is enough.
    if ((mode & wxRegKey::Read) == wxRegKey::Read)
        rights |= platform::KEY_READ;
    if ((mode & wxRegKey::Write) == wxRegKey::Write)
        rights |= platform::KEY_WRITE;
    if (mode & wxRegKey::Delete)
        rights |= platform::DELETE;
    return rights;
}

std::string utf8(const wxString& text) {
    return text.utf8_string();
}

wxString fromUtf8(const std::string& bytes) {
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

bool isText(DWORD type) {
    return type == platform::REG_SZ || type == platform::REG_EXPAND_SZ ||
           type == platform::REG_MULTI_SZ;
}

// Stored text may end in one NUL, several or none; left in place, they would become characters of
// the wxString.
void dropTrailingNuls(std::string& bytes) {
    while (!bytes.empty() && bytes.back() == '\0')
        bytes.pop_back();
}

}  // namespace

wxRegKey::wxRegKey() = default;

wxRegKey::wxRegKey(const wxString& fullName) {
    SetName(fullName);
}

wxRegKey::wxRegKey(StdKey root, const wxString& subKey) {
    SetName(root, subKey);
}

wxRegKey::wxRegKey(const wxRegKey& parent, const wxString& subKey) {
    // A parent that is a bare root has an empty name and takes no separator: "Software" and "X"
    // give "Software\X", a root and "X" give "X". Only the name is taken over; the child opens a
    // handle of its own.
    wxString name = parent.m_name;
    if (!name.empty() && !subKey.empty())
        name += '\\';
    SetName(parent.m_root, name + subKey);
}

wxRegKey::~wxRegKey() {
    Close();
}

// The part before the first backslash is matched without regard to case: "hkcu\Software\X" gives
// HKCU and "Software\X", while plain "Software\X" names no root and goes whole under HKLM.
void wxRegKey::SetName(const wxString& fullName) {
    wxString first = fullName.BeforeFirst('\\');
    wxString rest = fullName.Find('\\') == wxNOT_FOUND ? wxString() : fullName.AfterFirst('\\');
    for (const auto& root : kRoots) {
        if (first.IsSameAs(root.shortName, false) || first.IsSameAs(root.longName, false)) {
            SetName(root.root, rest);
            return;
        }
    }
    SetName(HKLM, fullName);  // no root named: the machine's, as most callers mean
}

void wxRegKey::SetName(StdKey root, const wxString& subKey) {
    // Closed before the name changes, so that m_key never belongs to a key other than the one
    // named; a watch on the old key ends here too.
    Close();
    m_root = root;
    m_name = subKey;
    // A name left with a closing backslash would contain a separator and so pass DeleteSelf's
    // check for keys directly below a root.
    while (m_name.EndsWith("\\"))
        m_name.RemoveLast();
}

wxString wxRegKey::GetName(bool shortPrefix) const {
    for (const auto& root : kRoots) {
        if (root.root == m_root) {
            wxString name = shortPrefix ? root.shortName : root.longName;
            return m_name.empty() ? name : name + "\\" + m_name;
        }
    }
    return m_name;
}

HKEY wxRegKey::parentKey() const {
    return rootHandle(m_root);
}

// Returns false so that callers can return its result. The format is looked up before it is
// filled, and its %s takes the key's name even in texts about a value, so a translation must keep
// that one placeholder.
bool wxRegKey::fail(DWORD error, const char* format) const {
    m_lastError = error;
    if (!ScopedLogSilence::IsSilenced()) {
        wxLogError("%s (error %u: %s)", wxString::Format(GetTranslation(format), GetName()), error,
                   wxString::FromUTF8(platform::errorMessageText(error)));
    }
    return false;
}

bool wxRegKey::Open(long mode) {
    // Kept aside because m_watch is cleared below: the registration ends with the old handle and
    // has to be made again on the new one.
    unsigned long watch = m_watch;
    if (m_key) {
        // What is left of mode after removing m_mode are the rights not yet held; if there are
        // none, the open handle will do.
        if ((mode & ~m_mode) == 0)
            return true;
        // The rights already held are added, so a key open for Read and now asked for Write ends
        // up with both.
        mode |= m_mode;
        // Reopening for more rights: keep the event (waiters hold it) and the watch word.
        platform::RegCloseKey(m_key);
        m_key = nullptr;
        m_mode = 0;
    }
    m_watch = 0;
    if (m_name.empty()) {
        m_key = parentKey();  // the root itself, which is never closed
        m_mode = mode;
        return true;
    }
    HKEY key = nullptr;
    DWORD error = platform::RegOpenKeyEx(parentKey(), utf8(m_name), 0, rightsOf(mode), &key);
    if (error != platform::ERROR_SUCCESS)
        return fail(error, "Can't open registry key '%s'");
    m_key = key;
    m_mode = mode;
    // Open returns the result of restoring the watch; the key itself stays open even if that
    // fails.
    if ((watch & kArmed) && (mode & Notify))
        return NotifyChange((watch & kSubtree) != 0, static_cast<long>(watch & 0xF), false);
    return true;
}

bool wxRegKey::Create(bool okIfExists, long mode) {
    if (!okIfExists && Exists(Read))
        return false;
    if (m_key) {
        if ((mode & ~m_mode) == 0)
            return true;
        // Unlike in Open, the earlier rights are not carried over, and the event and its watch go
        // with the handle.
        Close();
    }
    if (mode & BackupRestore)
        mode &= ~BackupRestore;
    HKEY key = nullptr;
    DWORD disposition = 0;
    DWORD error = platform::RegCreateKeyEx(parentKey(), utf8(m_name), 0, 0, rightsOf(mode), &key,
                                           &disposition);
    if (error != platform::ERROR_SUCCESS)
        return fail(error, "Can't create registry key '%s'");
    // Another process may create the key between the Exists test and the call above; the
    // disposition settles who made it. With okIfExists, m_lastError holds ERROR_ALREADY_EXISTS
    // although the call succeeds.
    if (disposition == platform::REG_OPENED_EXISTING_KEY) {
        m_lastError = platform::ERROR_ALREADY_EXISTS;
        if (!okIfExists) {
            platform::RegCloseKey(key);
            return false;
        }
    }
    m_key = key;
    m_mode = mode;
    return true;
}

void wxRegKey::closeEvent() {
    if (m_event) {
        platform::CloseHandle(m_event);
        m_event = nullptr;
    }
    // The word must not stay armed without an event, or HasChanged would wait on a null handle.
    m_watch = 0;
}

bool wxRegKey::Close() {
    // The key before its event: closing the key drops its change watch under the hive's lock,
    // so no watcher thread is still signalling the event when it is destroyed.
    DWORD error = platform::ERROR_SUCCESS;
    if (m_key) {
        error = platform::RegCloseKey(m_key);
        m_key = nullptr;
        m_mode = 0;
    }
    closeEvent();
    if (error != platform::ERROR_SUCCESS)
        return fail(error, "Can't close registry key '%s'");
    return true;
}

// Any failure to open counts as absent, a refused access included. An empty name stands for the
// parent itself and needs no probe.
bool wxRegKey::KeyExists(HKEY parent, const wxString& name, long mode) {
    if (name.empty())
        return true;
    HKEY key = nullptr;
    // A backup-and-restore open never creates: it is a plain open here.
    if (platform::RegOpenKeyEx(parent, utf8(name), 0, rightsOf(mode & ~BackupRestore), &key) !=
        platform::ERROR_SUCCESS)
        return false;
    platform::RegCloseKey(key);
    return true;
}

bool wxRegKey::Exists(long mode) const {
    return m_key != nullptr || KeyExists(parentKey(), m_name, mode);
}

bool wxRegKey::HasSubKey(const wxString& name, long mode) const {
    ScopedLogSilence quiet;
    wxRegKey child(*this, name);
    return Exists(mode) && child.Exists(mode);
}

bool wxRegKey::ensureOpen(long mode) const {
    auto* self = const_cast<wxRegKey*>(this);
    if (m_key && (mode & ~m_mode) == 0)
        return true;
    return self->Open(mode);
}

// Either pointer may be null when the caller does not need that part. A failed query is recorded
// but not logged, because HasValue and GetValueType treat a missing value as an answer; the
// QueryValue methods log it themselves.
bool wxRegKey::QueryRaw(const wxString& name, ValueType* type, std::string* bytes) const {
    if (!ensureOpen(Read))
        return false;
    DWORD found = 0;
    DWORD error = platform::RegQueryValueEx(m_key, utf8(name), &found, bytes);
    if (error != platform::ERROR_SUCCESS) {
        m_lastError = error;
        return false;
    }
    if (type)
        *type = static_cast<ValueType>(found);
    return true;
}

bool wxRegKey::HasValue(const wxString& name) const {
    ScopedLogSilence quiet;
    return QueryRaw(name, nullptr, nullptr);
}

wxRegKey::ValueType wxRegKey::GetValueType(const wxString& name) const {
    ValueType type = Type_None;
    return QueryRaw(name, &type, nullptr) ? type : Type_None;
}

bool wxRegKey::QueryValue(const wxString& name, wxString& value, bool raw) const {
    ValueType type = Type_None;
    std::string bytes;
    if (!QueryRaw(name, &type, &bytes))
        return fail(m_lastError, "Can't read value of key '%s'");
    if (!isText(type))
        return fail(platform::ERROR_INVALID_DATA, "Can't read value of key '%s'");
    dropTrailingNuls(bytes);
    if (type == Type_Expand_String && !raw)
        bytes = platform::ExpandEnvironmentStrings(bytes);
    // Assigned only after every check, so the caller's earlier value survives a failure.
    value = fromUtf8(bytes);
    return true;
}

bool wxRegKey::QueryValue(const wxString& name, long* value) const {
    ValueType type = Type_None;
    std::string bytes;
    if (!QueryRaw(name, &type, &bytes))
        return fail(m_lastError, "Can't read value of key '%s'");
    if (type != Type_Dword || bytes.size() != 4)
        return fail(platform::ERROR_INVALID_DATA, "Can't read value of key '%s'");
    // Going through a signed 32-bit number extends the sign: bytes FF FF FF FF give -1, not
    // 4294967295.
    std::int32_t number = 0;
    std::memcpy(&number, bytes.data(), 4);
    *value = number;
    return true;
}

bool wxRegKey::QueryValue64(const wxString& name, wxLongLong_t* value) const {
    ValueType type = Type_None;
    std::string bytes;
    if (!QueryRaw(name, &type, &bytes))
        return fail(m_lastError, "Can't read value of key '%s'");
    if (type != Type_Qword || bytes.size() != 8)
        return fail(platform::ERROR_INVALID_DATA, "Can't read value of key '%s'");
    std::int64_t number = 0;
    std::memcpy(&number, bytes.data(), 8);
    *value = number;
    return true;
}

bool wxRegKey::QueryValue(const wxString& name, wxMemoryBuffer& value) const {
    std::string bytes;
    if (!QueryRaw(name, nullptr, &bytes))
        return fail(m_lastError, "Can't read value of key '%s'");
    // AppendData adds to what the buffer holds, so old content has to go first.
    value.SetDataLen(0);
    value.AppendData(bytes.data(), bytes.size());
    return true;
}

bool wxRegKey::QueryValue(const wxString& name, wxArrayString& value) const {
    ValueType type = Type_None;
    std::string bytes;
    if (!QueryRaw(name, &type, &bytes))
        return fail(m_lastError, "Can't read value of key '%s'");
    if (!isText(type))
        return fail(platform::ERROR_INVALID_DATA, "Can't read value of key '%s'");
    // This removes the end of the last string and of the list at once: a NUL b NUL NUL becomes a
    // NUL b, which splits into two items. An empty string between others survives, one at the end
    // does not.
    dropTrailingNuls(bytes);
    value.clear();
    if (bytes.empty())
        return true;
    size_t start = 0;
    while (true) {
        size_t end = bytes.find('\0', start);
        // For the last item end is npos, so the length exceeds what is left and substr stops at
        // the end of bytes.
        value.push_back(fromUtf8(bytes.substr(start, end - start)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

bool wxRegKey::writeRaw(const wxString& name, DWORD type, const std::string& bytes) {
    if (!ensureOpen(Write))
        return false;
    DWORD error = platform::RegSetValueEx(m_key, utf8(name), type, bytes);
    if (error != platform::ERROR_SUCCESS)
        return fail(error, "Can't set value of '%s'");
    return true;
}

bool wxRegKey::SetValue(const wxString& name, const wxString& value) {
    return writeRaw(name, platform::REG_SZ, utf8(value));
}

bool wxRegKey::SetValue(const wxString& name, long value) {
    // The signed and the unsigned 32-bit ranges are both accepted and share bit patterns:
    // 4294967295 is stored as FF FF FF FF and QueryValue returns it as -1.
    if (value < INT32_MIN || value > static_cast<long>(UINT32_MAX))
        return fail(platform::ERROR_INVALID_PARAMETER, "Can't set value of '%s'");
    std::uint32_t word = static_cast<std::uint32_t>(value);
    return writeRaw(name, platform::REG_DWORD,
                    std::string(reinterpret_cast<const char*>(&word), 4));
}

bool wxRegKey::SetValue64(const wxString& name, wxLongLong_t value) {
    std::int64_t word = value;
    return writeRaw(name, platform::REG_QWORD,
                    std::string(reinterpret_cast<const char*>(&word), 8));
}

bool wxRegKey::SetValue(const wxString& name, const wxMemoryBuffer& value) {
    return writeRaw(name, platform::REG_BINARY,
                    std::string(static_cast<const char*>(value.GetData()), value.GetDataLen()));
}

bool wxRegKey::SetValue(const wxString& name, const wxArrayString& value) {
    std::string bytes;
    for (const auto& item : value) {
        bytes += utf8(item);
        bytes += '\0';
    }
    // The extra NUL ends the list; an empty list is this one byte and reads back as empty.
    bytes += '\0';
    return writeRaw(name, platform::REG_MULTI_SZ, bytes);
}

bool wxRegKey::DeleteValue(const wxString& name) {
    if (!ensureOpen(Write))
        return false;
    DWORD error = platform::RegDeleteValue(m_key, utf8(name));
    if (error != platform::ERROR_SUCCESS)
        return fail(error, "Can't delete value of key '%s'");
    return true;
}

bool wxRegKey::DeleteSelf(long mode) {
    {
        ScopedLogSilence quiet;
        if (!Open(mode))
            return true;  // already gone
    }
    // Refuses a root and, except under HKCR, a key directly below one: "Software" in HKLM is
    // refused, "Software\X" is not. Children reached by the recursion have a backslash in their
    // name and pass.
    if (m_name.empty() || (m_root != HKCR && m_name.Find('\\') == wxNOT_FOUND)) {
        return fail(platform::ERROR_ACCESS_DENIED,
                    "Registry key '%s' is needed for normal system operation,\ndeleting it will "
                    "leave your system in unusable state:\noperation aborted.");
    }
    // The names are collected before anything is deleted, since each deletion would shift the
    // indexes the enumeration counts by.
    std::vector<wxString> children;
    std::string child;
    for (DWORD i = 0; platform::RegEnumKeyEx(m_key, i, &child) == platform::ERROR_SUCCESS; ++i)
        children.push_back(fromUtf8(child));
    for (const auto& name : children) {
        wxRegKey sub(*this, name);
        // The first failure stops the work; siblings deleted before it stay deleted.
        if (!sub.DeleteSelf(mode))
            return false;
    }
    Close();
    DWORD error = platform::RegDeleteKey(parentKey(), utf8(m_name));
    // Another process may have deleted the key meanwhile, which is the outcome wanted.
    if (error != platform::ERROR_SUCCESS && error != platform::ERROR_FILE_NOT_FOUND)
        return fail(error, "Can't delete key '%s'");
    return true;
}

bool wxRegKey::DeleteKey(const wxString& name, long mode) {
    {
        ScopedLogSilence quiet;
        // Without the parent there is no subkey either, which counts as success; any other failure
        // to open does not.
        if (!Open(mode))
            return m_lastError == platform::ERROR_FILE_NOT_FOUND;
    }
    wxRegKey sub(*this, name);
    return sub.DeleteSelf(mode);
}

bool wxRegKey::GetFirstKey(wxString& name, long& index) {
    index = 0;
    return GetNextKey(name, index);
}

// index is the place of the next key and moves on only after a success. The end of the list
// arrives as an error like any other, so it is recorded in m_lastError but not logged.
bool wxRegKey::GetNextKey(wxString& name, long& index) const {
    if (!ensureOpen(Read))
        return false;
    std::string child;
    DWORD error = platform::RegEnumKeyEx(m_key, static_cast<DWORD>(index), &child);
    if (error != platform::ERROR_SUCCESS) {
        m_lastError = error;
        return false;
    }
    ++index;
    name = fromUtf8(child);
    return true;
}

bool wxRegKey::GetFirstValue(wxString& name, long& index) {
    index = 0;
    return GetNextValue(name, index);
}

bool wxRegKey::GetNextValue(wxString& name, long& index) const {
    if (!ensureOpen(Read))
        return false;
    std::string value;
    DWORD type = 0;
    DWORD error = platform::RegEnumValue(m_key, static_cast<DWORD>(index), &value, &type);
    if (error != platform::ERROR_SUCCESS) {
        m_lastError = error;
        return false;
    }
    ++index;
    name = fromUtf8(value);
    return true;
}

bool wxRegKey::HasChanged() {
    // Without an armed watch nothing is known, so the answer is yes and the caller should read
    // again. After a reported change it stays yes until NotifyChange arms a new watch.
    if (!(m_watch & kArmed))
        return true;
    platform::RegRefreshNotifications(m_key);
    if (platform::WaitForSingleObject(m_event, 0) == platform::WAIT_TIMEOUT)
        return false;
    m_watch = 0;
    return true;
}

// A registration reports one change. A thread that waits on the event itself uses up the signal
// while m_watch still reads as armed; reset forces a new registration then, where the call would
// otherwise return early.
bool wxRegKey::NotifyChange(bool watchSubtree, long filter, bool reset) {
    if (reset)
        m_watch = 0;
    // Armed flag, subtree flag and the four filter bits share one word, so a single comparison
    // shows whether the same watch is already in place.
    unsigned long wanted = kArmed | (watchSubtree ? kSubtree : 0) | (filter & 0xF);
    if ((m_watch & kArmed) && m_watch == wanted)
        return true;
    if (!ensureOpen(m_mode | Notify))
        return false;
    if (!m_event) {
        // Auto-reset and not signalled at first: a successful wait also clears it for the next
        // arming.
        m_event = platform::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_event)
            return fail(platform::ERROR_NOT_ENOUGH_MEMORY,
                        "Can't monitor for changes on registry key '%s'");
    }
    DWORD error =
        platform::RegNotifyChangeKeyValue(m_key, watchSubtree, filter & 0xF, m_event, TRUE);
    if (error != platform::ERROR_SUCCESS) {
        m_watch = 0;
        return fail(error, "Can't monitor for changes on registry key '%s'");
    }
    m_watch = wanted;
    return true;
}

bool wxRegKey::WaitForChange(bool watchSubtree, long filter) {
    if (!ensureOpen(m_mode | Notify))
        return false;
    m_watch = 0;  // a synchronous wait replaces any armed watch
    // With no event and a final FALSE the call blocks until a change comes. A failure is returned
    // without a log record.
    return platform::RegNotifyChangeKeyValue(m_key, watchSubtree, filter & 0xF, nullptr, FALSE) ==
           platform::ERROR_SUCCESS;
}

// The event remains this object's: Close destroys it, so waiters must be done by then. It is made
// once and reused by later watches; the result is null when it could not be made.
platform::HANDLE wxRegKey::GetChangeEvent(bool watchSubtree, long filter) {
    NotifyChange(watchSubtree, filter, false);
    return m_event;
}

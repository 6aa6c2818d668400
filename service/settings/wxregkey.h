// The toolkit's registry-key class, which wxWidgets offers on Windows only, over the
// registry of platform/registry.h, with the program's extensions: opening with an explicit
// access mode, string lists as REG_MULTI_SZ, change notification (through an event, or by
// waiting), a reopen that keeps an armed watch, and deletion that honours the mode.
//
// Access modes (bits, combined): Notify 0x1; Read 0x3 (all bits); Write 0x7 (all bits);
// Delete 0x8; the 64- and 32-bit views 0x10 and 0x20 (accepted, one view exists here);
// BackupRestore 0x80000000 (never creates a key: a missing one fails with last error 2).
//
// Failures are logged as the toolkit's errors ("Can't open registry key '%s'", ...) unless the
// calling thread is silenced (settings/logsilence.h); GetLastError gives the Windows code.
//
// Thread safety: one object must not be used by two threads at once; the change event may be
// waited on from any thread. Nothing throws except std::bad_alloc.
#pragma once

#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/string.h>

#include "platform/registry.h"
#include "platform/types.h"

class wxRegKey {
public:
    enum StdKey { HKCR, HKCU, HKLM, HKUSR };
    enum ValueType {
        Type_None = 0,
        Type_String = 1,
        Type_Expand_String = 2,
        Type_Binary = 3,
        Type_Dword = 4,
        Type_Multi_String = 7,
        Type_Qword = 11,
    };
    enum AccessMode : long {
        Notify = 0x1,
        Read = 0x3,
        Write = 0x7,
        Delete = 0x8,
        Wow64_64 = 0x10,
        Wow64_32 = 0x20,
    };
    static constexpr long BackupRestore = 0x80000000L;

    wxRegKey();
    // A full name: "HKLM\Software\x", "HKEY_CURRENT_USER\...", "HKEY_USERS\1000\..."
    explicit wxRegKey(const wxString& fullName);
    wxRegKey(StdKey root, const wxString& subKey);
    wxRegKey(const wxRegKey& parent, const wxString& subKey);
    ~wxRegKey();
    wxRegKey(const wxRegKey&) = delete;
    wxRegKey& operator=(const wxRegKey&) = delete;

    void SetName(const wxString& fullName);
    void SetName(StdKey root, const wxString& subKey);
    // The full name with the short root prefix ("HKLM\...") or the long one.
    wxString GetName(bool shortPrefix = true) const;
    const wxString& GetSubKeyName() const { return m_name; }

    bool Open(long mode = Read);
    bool Create(bool okIfExists = true, long mode = Write);
    bool Close();
    bool IsOpened() const { return m_key != nullptr; }
    long GetAccessMode() const { return m_mode; }
    platform::DWORD GetLastError() const { return m_lastError; }

    bool Exists(long mode = Read) const;
    static bool KeyExists(platform::HKEY parent, const wxString& name, long mode = Read);
    bool HasSubKey(const wxString& name, long mode = Read) const;
    bool HasValue(const wxString& name) const;
    ValueType GetValueType(const wxString& name) const;

    bool DeleteSelf(long mode = 0xF);
    bool DeleteKey(const wxString& name, long mode = 0xF);
    bool DeleteValue(const wxString& name);

    // Text of REG_SZ, REG_EXPAND_SZ (references expanded unless `raw`) or REG_MULTI_SZ (its
    // bytes); trailing NULs dropped.
    bool QueryValue(const wxString& name, wxString& value, bool raw = false) const;
    bool QueryRawValue(const wxString& name, wxString& value) const {
        return QueryValue(name, value, true);
    }
    // REG_DWORD only.
    bool QueryValue(const wxString& name, long* value) const;
    // REG_QWORD only.
    bool QueryValue64(const wxString& name, wxLongLong_t* value) const;
    // Any value, as its raw bytes.
    bool QueryValue(const wxString& name, wxMemoryBuffer& value) const;
    // REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ split at each NUL; empty pieces inside are kept.
    bool QueryValue(const wxString& name, wxArrayString& value) const;
    // Value type and raw bytes in one query; false when missing.
    bool QueryRaw(const wxString& name, ValueType* type, std::string* bytes) const;

    bool SetValue(const wxString& name, const wxString& value);
    bool SetValue(const wxString& name, const char* value) {
        return SetValue(name, wxString(value));
    }
    // Must fit 32 bits (a C long is 64-bit here): anything else fails.
    bool SetValue(const wxString& name, long value);
    bool SetValue64(const wxString& name, wxLongLong_t value);
    bool SetValue(const wxString& name, const wxMemoryBuffer& value);
    bool SetValue(const wxString& name, const wxArrayString& value);

    // Sub-key enumeration; the index is the caller's cursor.
    bool GetFirstKey(wxString& name, long& index);
    bool GetNextKey(wxString& name, long& index) const;
    // Value enumeration, the same way.
    bool GetFirstValue(wxString& name, long& index);
    bool GetNextValue(wxString& name, long& index) const;

    // Change notification. HasChanged is true when no watch is armed, or when the armed one
    // saw a change (which disarms it); it settles changes committed by any process first.
    bool HasChanged();
    bool NotifyChange(bool watchSubtree, long filter, bool reset);
    bool WaitForChange(bool watchSubtree, long filter);
    // Arms (or keeps) the watch and returns the auto-reset event it signals; owned by the key.
    platform::HANDLE GetChangeEvent(bool watchSubtree, long filter);

    platform::HKEY GetHkey() const { return m_key; }

private:
    static constexpr unsigned long kArmed = 0x80000000ul;
    static constexpr unsigned long kSubtree = 0x40000000ul;

    platform::HKEY parentKey() const;
    bool ensureOpen(long mode) const;
    bool fail(platform::DWORD error, const char* format) const;
    bool writeRaw(const wxString& name, platform::DWORD type, const std::string& bytes);
    void closeEvent();

    StdKey m_root = HKLM;
    wxString m_name;  // path below the root
    platform::HKEY m_key = nullptr;
    long m_mode = 0;
    mutable platform::DWORD m_lastError = 0;
    platform::HANDLE m_event = nullptr;
    unsigned long m_watch = 0;
};

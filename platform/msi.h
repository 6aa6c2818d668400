// The installer's side of a custom action: the session a package hands an action (its
// properties, its log and its questions, the actions it schedules) behind the installer
// functions the actions call. On Linux the installer is whoever runs the action: the package's
// runner, or a test's scripted session; each implements InstallerSession and opens a handle on
// it for the action.
//
// Texts are UTF-8; a value's length in characters counts UTF-16 code units, as the installer's
// buffers do. Handles are small numbers, valid until closed; the functions take any thread.
// Nothing throws (std::bad_alloc aside).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

using MSIHANDLE = unsigned long;

inline constexpr DWORD ERROR_INSTALL_FAILURE = 1603;
inline constexpr DWORD ERROR_INVALID_HANDLE_STATE = 1609;
inline constexpr DWORD ERROR_FUNCTION_NOT_CALLED = 1626;

inline constexpr int INSTALLMESSAGE_USER = 0x03000000;
inline constexpr int INSTALLMESSAGE_INFO = 0x04000000;
inline constexpr int MB_YESNO = 0x00000004;
inline constexpr int MB_ICONQUESTION = 0x00000020;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// What an installer gives an action. Called on the action's thread only.
class InstallerSession {
public:
    virtual ~InstallerSession() = default;
    // The property's value; empty for a property that is not set.
    virtual std::string property(const std::string& name) = 0;
    virtual void setProperty(const std::string& name, const std::string& value) = 0;
    // Runs or schedules the named action; 0 or an installer error.
    virtual DWORD doAction(const std::string& action) = 0;
    // A message of `type` whose record holds `fields` (field 0 first): the log for
    // INSTALLMESSAGE_INFO, a question for INSTALLMESSAGE_USER. The answer (IDYES, IDNO, or 0
    // when nobody answered).
    virtual int processMessage(int type, const std::vector<std::string>& fields) = 0;
};

// A handle on `session` for an action to be given; the session must outlive it.
MSIHANDLE openInstallerSession(InstallerSession* session);

// The value's length in the installer's characters.
DWORD installerTextLength(const std::string& text);

// Reads a property into a buffer of *size characters (the terminator's included): with room,
// *value is the text and *size its length; without (or a null value), ERROR_MORE_DATA and
// *size the length needed less the terminator, as the installer answers.
DWORD MsiGetPropertyW(MSIHANDLE session, const std::string& name, std::string* value, DWORD* size);
DWORD MsiSetPropertyW(MSIHANDLE session, const std::string& name, const std::string& value);
DWORD MsiDoActionW(MSIHANDLE session, const std::string& action);
// A record of `fields` fields besides field 0 (0 on failure).
MSIHANDLE MsiCreateRecord(DWORD fields);
DWORD MsiRecordSetStringW(MSIHANDLE record, DWORD field, const std::string& value);
int MsiProcessMessage(MSIHANDLE session, int type, MSIHANDLE record);
DWORD MsiCloseHandle(MSIHANDLE handle);

}  // namespace platform

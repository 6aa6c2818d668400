// The registry: hierarchical keys holding typed values, kept in SQLite files ("hives").
//
//   HKEY_LOCAL_MACHINE  serviceConfigDir()/registry.db    root's and the administrators' group
//                                                         (platform/admingroup.h), mode 0664
//   HKEY_CURRENT_USER   userConfigDir(euid)/registry.db   owned by that user, mode 0600
//   HKEY_USERS\<uid>    userConfigDir(uid)/registry.db    the per-user hive of a user of the
//                       machine (passwd entries, and numbered homes under BRELLOC_ROOT); only
//                       root or the user may open it, and a hive or folder that is a link or
//                       belongs to someone else is refused
//
// Key paths use "\" between components; key and value names match without regard to ASCII
// case and keep the spelling they were created with. Text crosses this interface as UTF-8:
// REG_SZ and REG_EXPAND_SZ data are the text's bytes (no terminator is added or required),
// REG_MULTI_SZ data are the strings each followed by a NUL, then one more NUL; REG_DWORD and
// REG_QWORD are little-endian. Results are Windows error codes (ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ...).
//
// Change notification: every write transaction bumps a serial in the hive and, after commit,
// a 32-bit counter in a shared mapping beside it ("registry.seq"), waking futex waiters in
// every process. RegNotifyChangeKeyValue arms a one-shot watch; a watcher thread per hive
// signals the event of each watch whose key (or subtree) changed under its filter, usually
// within microseconds. RegRefreshNotifications settles the watches of a key's hive at once, so
// that a change committed before the call has signalled its events when the call returns (one
// atomic load when nothing changed): readers that cache call it before trusting a cache.
//
// Thread safety: every function may be called from any thread; a key handle must not be
// closed while another thread uses it. Nothing throws except std::bad_alloc.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

struct RegistryKey;
using HKEY = RegistryKey*;
using REGSAM = DWORD;

HKEY predefinedKey(int which);
#define HKEY_CLASSES_ROOT (::platform::predefinedKey(0))
#define HKEY_CURRENT_USER (::platform::predefinedKey(1))
#define HKEY_LOCAL_MACHINE (::platform::predefinedKey(2))
#define HKEY_USERS (::platform::predefinedKey(3))

inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_BADDB = 1009;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
// Accepted and otherwise ignored: ownership and modes decide access here.
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

// Opens an existing key. Write rights on a hive the caller cannot write: ERROR_ACCESS_DENIED.
LONG RegOpenKeyEx(HKEY parent, const std::string& subKey, DWORD options, REGSAM sam, HKEY* result);
// Opens a key, creating it and its missing ancestors; *disposition tells which.
LONG RegCreateKeyEx(HKEY parent, const std::string& subKey, DWORD reserved, DWORD options,
                    REGSAM sam, HKEY* result, DWORD* disposition);
// Closing a predefined key does nothing. Closing cancels the key's pending notification.
LONG RegCloseKey(HKEY key);

// *type and *data get the value; a null `data` asks for the type only.
LONG RegQueryValueEx(HKEY key, const std::string& name, DWORD* type, std::string* data);
LONG RegSetValueEx(HKEY key, const std::string& name, DWORD type, const std::string& data);
LONG RegDeleteValue(HKEY key, const std::string& name);
// Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has any).
LONG RegDeleteKey(HKEY parent, const std::string& subKey);
// Deletes `subKey` of `key` with every key and value below it, in one change; with an empty
// `subKey`, the key's own values and sub-keys go and the key stays.
LONG RegDeleteTree(HKEY key, const std::string& subKey);
// Copies the values and sub-keys below `source`\`subKey` into `destination` (which may lie in
// another hive), replacing values of the same name and keeping what the source lacks; the
// source is read whole first and the destination written in one change.
LONG RegCopyTree(HKEY source, const std::string& subKey, HKEY destination);
// Opens a hive by its file, outside the four roots (a restored copy of one): the root key of
// that file, which must exist, be the caller's own regular file in a folder of the caller's
// and already be a hive (else ERROR_BADDB; nothing is added to it). Closing the last key
// opened from it closes the file.
LONG RegLoadAppKey(const std::string& file, HKEY* result, REGSAM sam);
// The index-th sub-key or value name (in creation order); ERROR_NO_MORE_ITEMS past the end.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name);
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type);

// Arms a one-shot watch on the key: `event` is signalled at the first change after this call
// of the kind `filter` names (REG_NOTIFY_CHANGE_*), in the key or, with `watchSubtree`, below
// it; deleting the key counts as a change. Without `asynchronous` the call blocks until that
// change and `event` is ignored. The key must have KEY_NOTIFY. A new call on the same key
// replaces its pending watch.
LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                             BOOL asynchronous);
// See the header's comment. Returns at once for keys without a pending watch.
void RegRefreshNotifications(HKEY key);

// The text with each %NAME% that names an environment variable replaced by its value;
// unknown names and a lone "%" stay as they are.
std::string ExpandEnvironmentStrings(const std::string& text);

// The uids whose per-user hives HKEY_USERS lists, ascending.
std::vector<unsigned> registryUsers();

}  // namespace platform

/*
 * Keeps a process-wide table of numeric handles, each standing for an installer session or a
 * record of strings, and offers installer calls on them. The table points to sessions without
 * owning them, so a session must outlive the use of its handle. Session calls look the pointer up
 * under the table's lock and do their work after releasing it, while record fields are read and
 * written inside it. An entry stays until MsiCloseHandle removes it.
 */
#include "platform/msi.h"

#include <map>
#include <mutex>
#include <variant>

#include "platform/errors.h"
#include "platform/registry.h"

namespace platform {

namespace {

using MsiRecord = std::vector<std::string>;
using MsiObject = std::variant<InstallerSession*, MsiRecord>;

// Numbering starts at 1 because 0 means no handle: openInstallerSession returns it for a null
// session.
struct MsiHandles {
    std::mutex lock;
    std::map<MSIHANDLE, MsiObject> objects;
    MSIHANDLE next = 1;
};

MsiHandles& msiHandles() {
    static MsiHandles table;
    return table;
}

MSIHANDLE addMsiObject(MsiObject object) {
    auto& table = msiHandles();
    std::lock_guard guard(table.lock);
    const MSIHANDLE handle = table.next++;
    table.objects.emplace(handle, std::move(object));
    return handle;
}

// A record's handle gives null just as an unknown one does. The lock ends on return, so callers
// run session code without holding it.
InstallerSession* msiSessionOf(MSIHANDLE handle) {
    auto& table = msiHandles();
    std::lock_guard guard(table.lock);
    const auto found = table.objects.find(handle);
    if (found == table.objects.end() || !std::holds_alternative<InstallerSession*>(found->second))
        return nullptr;
    return std::get<InstallerSession*>(found->second);
}

}  // namespace

MSIHANDLE openInstallerSession(InstallerSession* session) {
    return session == nullptr ? 0 : addMsiObject(session);
}

// Counts the UTF-16 units of UTF-8 text by skipping continuation bytes (10xxxxxx). A two-byte
// character counts 1, since its second byte is skipped; a four-byte one counts 2.
DWORD installerTextLength(const std::string& text) {
    DWORD units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            ++units;
        // A character beyond the basic plane takes two UTF-16 units.
        if ((byte & 0xF8) == 0xF0)
            ++units;
    }
    return units;
}

DWORD MsiGetPropertyW(MSIHANDLE session, const std::string& name, std::string* value, DWORD* size) {
    InstallerSession* found = msiSessionOf(session);
    if (found == nullptr)
        return ERROR_INVALID_HANDLE;
    if (size == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string text = found->property(name);
    const DWORD length = installerTextLength(text);
    // The length leaves out the terminator, so `*size` must be greater than it. A 5-unit value
    // with `*size` 5 fails and sets 5; the caller has to retry with at least 6.
    if (value == nullptr || length >= *size) {
        *size = length;
        return ERROR_MORE_DATA;
    }
    *value = std::move(text);
    *size = length;
    return ERROR_SUCCESS;
}

DWORD MsiSetPropertyW(MSIHANDLE session, const std::string& name, const std::string& value) {
    InstallerSession* found = msiSessionOf(session);
    if (found == nullptr)
        return ERROR_INVALID_HANDLE;
    if (name.empty())
        return ERROR_INVALID_PARAMETER;
    found->setProperty(name, value);
    return ERROR_SUCCESS;
}

DWORD MsiDoActionW(MSIHANDLE session, const std::string& action) {
    InstallerSession* found = msiSessionOf(session);
    // The action runs without the table's lock, so it may itself call functions that use the
    // table.
    return found == nullptr ? ERROR_INVALID_HANDLE : found->doAction(action);
}

MSIHANDLE MsiCreateRecord(DWORD fields) {
    // One extra string makes field 0 valid: a record of 2 fields accepts indexes 0, 1 and 2.
    return addMsiObject(MsiRecord(static_cast<size_t>(fields) + 1));
}

DWORD MsiRecordSetStringW(MSIHANDLE record, DWORD field, const std::string& value) {
    auto& table = msiHandles();
    std::lock_guard guard(table.lock);
    const auto found = table.objects.find(record);
    if (found == table.objects.end() || !std::holds_alternative<MsiRecord>(found->second))
        return ERROR_INVALID_HANDLE;
    MsiRecord& fields = std::get<MsiRecord>(found->second);
    if (field >= fields.size())
        return ERROR_INVALID_PARAMETER;
    fields[field] = value;
    return ERROR_SUCCESS;
}

int MsiProcessMessage(MSIHANDLE session, int type, MSIHANDLE record) {
    // Looked up before the block below, because msiSessionOf takes the same non-recursive mutex.
    InstallerSession* found = msiSessionOf(session);
    MsiRecord fields;
    {
        auto& table = msiHandles();
        std::lock_guard guard(table.lock);
        const auto entry = table.objects.find(record);
        if (entry == table.objects.end() || !std::holds_alternative<MsiRecord>(entry->second))
            return -1;
        // Copies the fields so that the lock is free while the session handles the message, and
        // closing the record meanwhile does no harm.
        fields = std::get<MsiRecord>(entry->second);
    }
    return found == nullptr ? -1 : found->processMessage(type, fields);
}

DWORD MsiCloseHandle(MSIHANDLE handle) {
    auto& table = msiHandles();
    std::lock_guard guard(table.lock);
    // Closing 0 succeeds without effect; closing the same handle twice fails the second time. For
    // a session just the table entry goes, not the session object.
    return table.objects.erase(handle) == 1 || handle == 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace platform

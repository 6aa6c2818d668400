// The kernel layer's registry calls (apart from the file calls: the two platform headers
// cannot meet in one unit).
#include "platform/registry.h"
#include "zrdfilter/kernel.h"

namespace zrdfilter {

using platform::DWORD;

namespace {

// The path is taken below HKEY_LOCAL_MACHINE. On success the caller owns the key and must close
// it; on failure there is nothing to close.
NTSTATUS openKey(const std::string& keyPath, platform::REGSAM sam, platform::HKEY* key) {
    return statusFromError(
        static_cast<DWORD>(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, sam, key)));
}

}  // namespace

// Existence is tested by opening for reading, so a key that is there but refuses KEY_READ also
// gives a failure status.
NTSTATUS registryKeyExists(const std::string& keyPath) {
    platform::HKEY key = nullptr;
    const NTSTATUS status = openKey(keyPath, platform::KEY_READ, &key);
    if (NT_SUCCESS(status))
        platform::RegCloseKey(key);
    return status;
}

namespace {

NTSTATUS queryValue(const std::string& keyPath, const std::string& name, DWORD* type,
                    std::string* data) {
    platform::HKEY key = nullptr;
    NTSTATUS status = openKey(keyPath, platform::KEY_READ, &key);
    if (!NT_SUCCESS(status))
        return status;
    // The query's status is kept rather than returned at once, so the key is closed whether or not
    // the value was found.
    status = statusFromError(static_cast<DWORD>(platform::RegQueryValueEx(key, name, type, data)));
    platform::RegCloseKey(key);
    return status;
}

}  // namespace

NTSTATUS registryReadText(const std::string& keyPath, const std::string& name, std::string* text) {
    DWORD type = 0;
    std::string data;
    const NTSTATUS status = queryValue(keyPath, name, &type, &data);
    if (!NT_SUCCESS(status))
        return status;
    // Both string types are taken as stored; nothing here expands a REG_EXPAND_SZ. On any failure
    // the caller's text stays unchanged.
    if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ)
        return STATUS_OBJECT_NAME_INVALID;
    // A text ends at its first NUL or at the end of its data.
    *text = data.substr(0, data.find('\0'));
    return STATUS_SUCCESS;
}

NTSTATUS registryReadNumber(const std::string& keyPath, const std::string& name,
                            std::uint32_t* number) {
    DWORD type = 0;
    std::string data;
    const NTSTATUS status = queryValue(keyPath, name, &type, &data);
    if (!NT_SUCCESS(status))
        return status;
    // The size check keeps the four byte reads in range. The bytes are little-endian: 78 56 34 12
    // gives 0x12345678. The top byte is widened to unsigned before its shift, since 0x80 or more
    // would not fit a signed int.
    if (type != platform::REG_DWORD || data.size() != 4)
        return STATUS_OBJECT_NAME_INVALID;
    *number = static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) << 8 |
              static_cast<unsigned char>(data[2]) << 16 |
              static_cast<std::uint32_t>(static_cast<unsigned char>(data[3])) << 24;
    return STATUS_SUCCESS;
}

NTSTATUS registryWriteText(const std::string& keyPath, const std::string& name,
                           const std::string& text) {
    platform::HKEY key = nullptr;
    // Opening does not create a key, so writing under a missing one fails here.
    NTSTATUS status = openKey(keyPath, platform::KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = statusFromError(
        static_cast<DWORD>(platform::RegSetValueEx(key, name, platform::REG_SZ, text)));
    platform::RegCloseKey(key);
    return status;
}

}  // namespace zrdfilter

// The control device: one open handle at a time, and the five control codes.
#include "zrdfilter/driver_state.h"
#include "zrdfilter/lineformat.h"

namespace zrdfilter {

namespace {

constexpr std::size_t kMaxNameUnits = 768;

void putU32(std::string* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        *out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The name of an input buffer: UTF-16LE up to its first NUL or its end.
NTSTATUS inputName(const std::string& input, std::string* name) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(input[i]) |
                                                    static_cast<unsigned char>(input[i + 1]) << 8);
        if (unit == 0)
            break;
        units += unit;
    }
    if (units.empty() || units.size() > kMaxNameUnits)
        return STATUS_INVALID_PARAMETER;
    std::optional<std::string> text = utf8FromUtf16(units);
    if (!text)
        return STATUS_INVALID_PARAMETER;
    *name = std::move(*text);
    return STATUS_SUCCESS;
}

// A stored name as an output: UTF-16LE and one NUL unit.
std::string outputName(const std::string& name) {
    return utf16leBytes(utf16FromUtf8(name)) + std::string(2, '\0');
}

NTSTATUS rotateLog(const std::string& input, std::uint32_t outputLength, std::string* output) {
    Driver& d = *g_driver;
    if (input.empty())
        return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    std::string name;
    NTSTATUS status = inputName(input, &name);
    if (!NT_SUCCESS(status))
        return status;
    {
        FastMutexGuard guard(d.logNameMutex);
        if (name == d.logFileName)
            return STATUS_INVALID_PARAMETER;
    }
    status = ZRDValidLogFile(name);
    if (!NT_SUCCESS(status)) {
        ZRDLogStatusRecord(STATUS_KIND_ERROR, ZRD_ERROR_ROTATE_REFUSED,
                           static_cast<std::uint32_t>(status));
        return status == STATUS_ACCESS_DENIED ? status : STATUS_INVALID_PARAMETER;
    }
    // Every line pending now goes to the old log.
    ZRDForcedFlush();
    // A pass holds the log-name mutex until it closed the log, so the old log is closed for good
    // once the name has changed here.
    FastMutexGuard guard(d.logNameMutex);
    status = registryWriteText(d.registryPath, "LogFile", name);
    if (!NT_SUCCESS(status)) {
        ZRDSetError(ZRD_ERROR_REGISTRY, status);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS result = STATUS_SUCCESS;
    const std::string previous = outputName(d.logFileName);
    if (outputLength > 0) {
        if (outputLength < previous.size())
            result = STATUS_BUFFER_TOO_SMALL;  // the rotation still completes
        else
            *output = previous;
    }
    d.logFileName = name;
    d.openedSinceRotation.store(false);
    return result;
}

NTSTATUS setRuleFile(bool include, const std::string& input, std::uint32_t outputLength,
                     std::string* output) {
    Driver& d = *g_driver;
    if (outputLength == 0 || input.empty())
        return STATUS_INVALID_PARAMETER;
    std::string name;
    NTSTATUS status = inputName(input, &name);
    if (!NT_SUCCESS(status))
        return status;
    std::string& stored = include ? d.includeFileName : d.excludeFileName;
    const std::string previous = outputName(stored);
    if (outputLength < previous.size())
        return STATUS_BUFFER_TOO_SMALL;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_UNSUCCESSFUL;
    // The new name is kept only once its rules loaded: a file that cannot be read must not
    // become what the next start loads.
    status = ZRDLoadRuleSide(include, name);
    if (!NT_SUCCESS(status))
        return status;
    *output = previous;
    stored = name;
    // The service hands the same file over before every backup, and a write commits the hive
    // to disk: the name is written only when the registry holds another.
    const char* value = include ? "FilterFile" : "BlacklistFile";
    std::string recorded;
    if (NT_SUCCESS(registryReadText(d.registryPath, value, &recorded)) && recorded == name)
        return STATUS_SUCCESS;
    status = registryWriteText(d.registryPath, value, name);
    if (!NT_SUCCESS(status))
        ZRDSetError(ZRD_ERROR_REGISTRY, status);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZRDCreate() {
    Driver& d = *g_driver;
    SpinLockGuard lock(d.openFlagLock);
    if (d.openFlag != 1)
        return STATUS_DEVICE_ALREADY_ATTACHED;
    d.openFlag = 0;
    return STATUS_SUCCESS;
}

void ZRDClose() {
    Driver& d = *g_driver;
    SpinLockGuard lock(d.openFlagLock);
    d.openFlag = 1;
}

NTSTATUS ZRDDeviceControl(std::uint32_t code, const std::string& input, std::uint32_t outputLength,
                          std::string* output) {
    Driver& d = *g_driver;
    output->clear();
    switch (code) {
        case IOCTL_ZRD_GET_VERSION:
            if (outputLength < 4)
                return STATUS_INVALID_PARAMETER;
            if (outputLength >= 8) {
                putU32(output, static_cast<std::uint32_t>(kDriverVersion));
                putU32(output, static_cast<std::uint32_t>(kDriverVersion >> 32));
            } else {
                putU32(output, kDriverVersion32);
            }
            return STATUS_SUCCESS;
        case IOCTL_ZRD_GET_STATUS: {
            if (outputLength < 4)
                return STATUS_INVALID_PARAMETER;
            SpinLockGuard lock(d.errorLock);
            putU32(output, d.lastErrorCode);
            if (outputLength >= 8)
                putU32(output, ZRDStatusWord(d.lastErrorCode, d.lastErrorStatus));
            d.lastErrorCode = 0;
            d.lastErrorStatus = 0;
            return STATUS_SUCCESS;
        }
        case IOCTL_ZRD_ROTATE_LOG:
            return rotateLog(input, outputLength, output);
        case IOCTL_ZRD_SET_FILTER_FILE:
            return setRuleFile(true, input, outputLength, output);
        case IOCTL_ZRD_SET_BLACKLIST_FILE:
            return setRuleFile(false, input, outputLength, output);
        default:
            return STATUS_SUCCESS;
    }
}

}  // namespace zrdfilter

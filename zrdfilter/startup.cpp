// Driver start-up: the service key's parameters, the driver-wide state, the writer thread.
#include <filesystem>

#include "platform/locations.h"
#include "zrdfilter/driver_state.h"

namespace zrdfilter {

// Null means not loaded. DriverEntry sets it and ZRDUnload clears it; the helpers that read
// parameters or load rules use it without a check.
Driver* g_driver = nullptr;

// Accepts only an absolute file path strictly below one of the two service folders. It judges the
// text of the path and does not ask whether the file exists.
bool ZRDAllowedFilePath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.back() == '/')
        return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // The prefix test below compares text, so a path with a ".." part could begin with the
        // folder and still lead out of it.
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    for (const std::filesystem::path& folder :
         {platform::serviceDataDir(), platform::serviceConfigDir()}) {
        const std::string root = folder.lexically_normal().string();
        // The slash after the prefix keeps siblings out: with the folder /a/b, /a/b/c passes and
        // /a/bc does not. A folder of "/" is passed over, as it would admit every path.
        if (root.size() > 1 && path.size() > root.size() + 1 &&
            path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
            return true;
    }
    return false;
}

namespace {

// A text value of the key; a failure queues an ERROR line with code 4 and gives false.
bool readOptionalText(const std::string& name, std::string* text) {
    const NTSTATUS status = registryReadText(g_driver->registryPath, name, text);
    if (NT_SUCCESS(status))
        return true;
    ZRDLogStatusRecord(STATUS_KIND_ERROR, ZRD_ERROR_REGISTRY, static_cast<std::uint32_t>(status));
    return false;
}

NTSTATUS readDriverParameters(std::string* oem) {
    Driver& d = *g_driver;
    NTSTATUS status = registryKeyExists(d.registryPath);
    if (!NT_SUCCESS(status)) {
        ZRDSetError(ZRD_ERROR_REGISTRY, status);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    std::uint32_t start = 0;
    // A failed read is not an error here; startType keeps the value it had.
    if (NT_SUCCESS(registryReadNumber(d.registryPath, "Start", &start)))
        d.startType = static_cast<std::int32_t>(start);
    // Unlike LogFile below, OEM is required: a failed read or an empty value ends start-up.
    if (!readOptionalText("OEM", oem) || oem->empty())
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    std::string logFile;
    if (readOptionalText("LogFile", &logFile)) {
        status = ZRDValidLogFile(logFile);
        if (!NT_SUCCESS(status))
            ZRDLogStatusRecord(STATUS_KIND_ERROR, ZRD_ERROR_LOG_FILE,
                               static_cast<std::uint32_t>(status));
        // A log that cannot be opened yet (its folder is missing) is kept and tried at each
        // pass; one outside the service's folders never.
        if (status != STATUS_ACCESS_DENIED)
            d.logFileName = logFile;
    }
    for (auto [name, target] : {std::pair{"FilterFile", &d.includeFileName},
                                std::pair{"BlacklistFile", &d.excludeFileName}}) {
        status = registryReadText(d.registryPath, name, target);
        if (!NT_SUCCESS(status)) {
            ZRDSetError(ZRD_ERROR_REGISTRY, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS loadRules(const std::string& name, std::unique_ptr<RuleTree>* tree) {
    if (!ZRDAllowedFilePath(name))
        return STATUS_ACCESS_DENIED;
    return ZRDLoadFilterRules(name, g_driver->limits.maxRuleFileBytes, tree);
}

}  // namespace

NTSTATUS ZRDLoadRuleSide(bool include, const std::string& name) {
    std::unique_ptr<RuleTree> tree;
    const NTSTATUS status = loadRules(name, &tree);
    if (!NT_SUCCESS(status))
        return status;
    Driver& d = *g_driver;
    std::unique_ptr<RuleTree> old;
    {
        // The file is read before the lock is taken, so the lock is held only for two pointer
        // moves. Assigning over the old tree without moving it out first would destroy it under
        // the lock.
        SpinLockGuard lock(include ? d.includeLock : d.excludeLock);
        std::unique_ptr<RuleTree>& side = include ? d.include : d.exclude;
        old = std::move(side);
        side = std::move(tree);
    }
    return STATUS_SUCCESS;  // the old tree is destroyed here, outside the lock
}

NTSTATUS DriverEntry(const std::string& registryPath, const DriverLimits& limits,
                     std::string* oemName) {
    if (g_driver != nullptr)
        return STATUS_UNSUCCESSFUL;
    g_driver = new Driver;
    Driver& d = *g_driver;
    d.limits = limits;
    // An empty ring is a head that points to itself, the end condition of the loop in ZRDUnload.
    // It must be set before the parameters are read, because a failure there calls ZRDUnload.
    d.head.prev = d.head.next = &d.head;
    d.registryPath = registryPath;
    d.lineBuffer.reserve(65534);
    std::string oem;
    NTSTATUS status = readDriverParameters(&oem);
    if (!NT_SUCCESS(status)) {
        ZRDUnload();
        return status;
    }
    if (oemName != nullptr)
        *oemName = oem;
    // A boot-start driver records nothing until the service hands over both rule files.
    if (d.startType != 0) {
        // A rule file that fails to load does not stop start-up; the failure is reported and that
        // side gets no new tree.
        status = ZRDLoadRuleSide(true, d.includeFileName);
        if (!NT_SUCCESS(status))
            ZRDSetError(ZRD_ERROR_INCLUDE_RULES, status);
        status = ZRDLoadRuleSide(false, d.excludeFileName);
        if (!NT_SUCCESS(status))
            ZRDLogStatusRecord(STATUS_KIND_ERROR, ZRD_ERROR_EXCLUDE_RULES,
                               static_cast<std::uint32_t>(status));
    }
    // Started after the parameters and rules, so the failure path above has no thread to join.
    d.writer = std::thread(ZRDStartWriterWorker);
    ZRDLogStatusRecord(STATUS_KIND_STARTUP, 0, 0);
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(const std::string& registryPath, const DriverLimits& limits) {
    return DriverEntry(registryPath, limits, nullptr);
}

void ZRDUnload() {
    if (g_driver == nullptr)
        return;
    Driver& d = *g_driver;
    // Set before the event, so that a writer woken by it can see the flag.
    d.stopping.store(true);
    d.workEvent.set();
    if (d.writer.joinable())
        d.writer.join();
    // The writer has ended by now, so it cannot touch the ring while records are unlinked and
    // freed.
    while (d.head.next != &d.head) {
        ZRDRecord* record = d.head.next;
        record->prev->next = record->next;
        record->next->prev = record->prev;
        ZRDFreeRecord(record);
    }
    ZRDNameDeleteAllNames();
    // Must follow the join, since destroying a std::thread that is still joinable terminates the
    // process. Clearing the pointer afterwards lets DriverEntry run again.
    delete g_driver;
    g_driver = nullptr;
}

bool ZRDIsLoaded() {
    return g_driver != nullptr;
}

}  // namespace zrdfilter

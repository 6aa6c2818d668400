// Volumes: one filter device per watched file system, named by its mount point.
#include <algorithm>

#include "zrdfilter/driver_state.h"

namespace zrdfilter {

FilterDevice* ZRDAttachVolume(const std::string& mountPoint, LowerFileSystem* lower) {
    Driver& d = *g_driver;
    FastMutexGuard guard(d.volumesMutex);
    // A volume is never filtered twice.
    for (const auto& device : d.volumes) {
        if (device->name == mountPoint && (device->flags.load() & DEVICE_ATTACHED))
            return nullptr;
    }
    if (mountPoint.empty() || mountPoint[0] != '/' || lower == nullptr) {
        ZRDSetError(ZRD_ERROR_MOUNT_FILTER, STATUS_INVALID_PARAMETER);
        return nullptr;
    }
    auto device = std::make_unique<FilterDevice>();
    device->name = mountPoint;
    device->lower = lower;
    device->flags.store(DEVICE_ATTACHED | DEVICE_LOGGING | DEVICE_ON_LIST);
    d.volumes.push_back(std::move(device));
    return d.volumes.back().get();
}

void ZRDDetachVolume(FilterDevice* device) {
    Driver& d = *g_driver;
    FastMutexGuard guard(d.volumesMutex);
    device->flags.store(0);
    // The device object itself stays until unload: records in flight may still point at it.
}

const std::string& ZRDVolumeName(const FilterDevice* device) {
    return device->name;
}

}  // namespace zrdfilter

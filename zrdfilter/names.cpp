// File-name lookup: a record's volume and path, from a cache keyed by file object or from the
// file system below.
#include <cstdint>

#include "zrdfilter/driver_state.h"

namespace zrdfilter {

namespace {

NameBucket& bucketOf(FileObject* fileObject) {
    return g_driver->buckets[(reinterpret_cast<std::uintptr_t>(fileObject) >> 8) & 127];
}

void freeEntry(NameEntry* entry) {
    delete entry;
    g_driver->names.free();
}

// The file system's name for the file object, as the cache keeps it; false when it cannot be
// had now.
bool buildName(FilterDevice* device, FileObject* fileObject, std::uint32_t flags, bool nested,
               std::string* name) {
    if (flags & NAME_CACHE_ONLY)
        return false;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL || nested)
        return false;
    if (!fileObject->volumeOpen) {
        if (!NT_SUCCESS(device->lower->queryName(fileObject, name)))
            return false;
    }
    if (name->size() > 1) {
        if (name->back() == '/')
            name->pop_back();
        if (name->compare(0, 2, "//") == 0)
            name->erase(0, 1);
    }
    return true;
}

}  // namespace

void ZRDGetFileName(ZRDRecord* record, FilterDevice* device, FileObject* fileObject,
                    std::uint32_t flags, bool nested) {
    if (fileObject == nullptr)
        return;  // empty names match no rule
    record->volume = device->name;
    NameBucket& bucket = bucketOf(fileObject);
    if (!(flags & NAME_FRESH)) {
        SpinLockGuard lock(bucket.lock);
        for (NameEntry* entry = bucket.head; entry != nullptr; entry = entry->next) {
            if (entry->fileObject == fileObject) {
                record->path = entry->name;
                return;
            }
        }
    }
    // Bounded by emptying the whole cache rather than by ageing entries.
    if (g_driver->names.outstanding() >= g_driver->limits.maxNameEntries ||
        !g_driver->names.allocate()) {
        ZRDNameDeleteAllNames();
        record->type |= RECORD_NAME_UNAVAILABLE;
        return;
    }
    if (g_driver->names.outstanding() > g_driver->limits.purgeNamesAbove)
        ZRDNameDeleteAllNames();
    auto* entry = new NameEntry;
    entry->fileObject = fileObject;
    if (!buildName(device, fileObject, flags, nested, &entry->name)) {
        record->type |= RECORD_NAME_UNAVAILABLE;
        freeEntry(entry);
        return;
    }
    // A cut name would name another file: such a change cannot be logged, and the service must
    // learn that it was lost.
    if (entry->name.size() > g_driver->limits.maxNameBytes ||
        record->volume.size() > g_driver->limits.maxNameBytes) {
        record->type |= RECORD_NAME_UNAVAILABLE;
        ZRDSetError(ZRD_ERROR_NAME_UNAVAILABLE, STATUS_NAME_TOO_LONG);
        freeEntry(entry);
        return;
    }
    SpinLockGuard lock(bucket.lock);
    for (NameEntry* other = bucket.head; other != nullptr; other = other->next) {
        if (other->fileObject == fileObject) {
            if (flags & NAME_FRESH) {
                other->name = entry->name;  // the fresh name replaces the cached one
            }
            record->path = other->name;
            freeEntry(entry);
            return;
        }
    }
    record->path = entry->name;
    entry->next = bucket.head;
    bucket.head = entry;
    ++bucket.count;
}

void ZRDRemoveName(FileObject* fileObject) {
    NameBucket& bucket = bucketOf(fileObject);
    NameEntry* found = nullptr;
    {
        SpinLockGuard lock(bucket.lock);
        for (NameEntry** link = &bucket.head; *link != nullptr; link = &(*link)->next) {
            if ((*link)->fileObject == fileObject) {
                found = *link;
                *link = found->next;
                --bucket.count;
                break;
            }
        }
    }
    if (found != nullptr)
        freeEntry(found);
}

void ZRDNameDeleteAllNames() {
    for (NameBucket& bucket : g_driver->buckets) {
        NameEntry* list = nullptr;
        {
            SpinLockGuard lock(bucket.lock);
            list = bucket.head;
            bucket.head = nullptr;
            bucket.count = 0;
        }
        while (list != nullptr) {
            NameEntry* next = list->next;
            freeEntry(list);
            list = next;
        }
    }
}

long ZRDNameCacheEntries() {
    return g_driver ? g_driver->names.outstanding() : 0;
}

void ZRDFailNextNameAllocations(int count) {
    g_driver->names.failNext(count);
}

}  // namespace zrdfilter

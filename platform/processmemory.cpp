/*
 * Reads this process's memory counters, returns free heap memory to the system, and drops resident
 * pages of libraries that one library alone needs. For the last job, dl_iterate_phdr hands each
 * loaded object to collectObject, which records its page ranges, names and needs;
 * releaseLibraryPagesOnlyNeededBy walks those needs to choose the libraries, and untouchedRanges
 * decides which of their pages madvise may drop. No state is kept between calls, so the list of
 * objects is gathered afresh each time.
 */
#include "platform/processmemory.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {

BOOL GetProcessMemoryInfo(PROCESS_MEMORY_COUNTERS_EX* counters) {
    if (takeInjectedFault("GetProcessMemoryInfo")) {
        return FALSE;
    }
    std::FILE* file = std::fopen("/proc/self/status", "re");
    if (!file) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    std::size_t rss = 0, hwm = 0, anon = 0, swap = 0;
    char line[256];
    // A field whose line is absent stays 0 and the call still succeeds. The blank in each format
    // matches any run of white space, the tab after the colon included, and sscanf returns 1 as
    // soon as the number is read.
    while (std::fgets(line, sizeof line, file)) {
        unsigned long kib = 0;
        if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) {
            rss = kib;
        } else if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) {
            hwm = kib;
        } else if (std::sscanf(line, "RssAnon: %lu kB", &kib) == 1) {
            anon = kib;
        } else if (std::sscanf(line, "VmSwap: %lu kB", &kib) == 1) {
            swap = kib;
        }
    }
    std::fclose(file);
    counters->cb = sizeof *counters;
    // The kernel reports KiB: a VmRSS of 2000 becomes 2048000 bytes.
    counters->WorkingSetSize = rss * 1024;
    counters->PeakWorkingSetSize = hwm * 1024;
    counters->PrivateUsage = (anon + swap) * 1024;
    return TRUE;
}

void releaseFreeHeapMemory() {
    if (takeInjectedFault("releaseFreeHeapMemory")) {
        return;
    }
    ::malloc_trim(0);
}

void limitHeapArenas(int count) {
    if (takeInjectedFault("limitHeapArenas")) {
        return;
    }
    ::mallopt(M_ARENA_MAX, count);
}

namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;  // [first, last) page-aligned

struct LoadedObject {
    std::string path;
    std::vector<std::string> names;  // its soname and its file name, as others' needs name it
    std::vector<std::string> needs;
    std::vector<Range> readOnly;   // pages of non-writable segments
    std::vector<Range> written;    // pages of writable segments and of the relocated read-only
    bool textRelocations = false;  // the loader wrote into its code: no range is left as mapped
};

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Callback of dl_iterate_phdr; `data` is the caller's vector. It returns 0 on both paths, since
// any other value would end the iteration.
int collectObject(dl_phdr_info* info, std::size_t, void* data) {
    auto& objects = *static_cast<std::vector<LoadedObject>*>(data);
    LoadedObject object;
    object.path = info->dlpi_name ? info->dlpi_name : "";
    const long page = ::sysconf(_SC_PAGESIZE);
    // With 4096-byte pages down(0x1234) is 0x1000 and up(0x1234) is 0x2000, while up(0x2000) stays
    // 0x2000. The mask relies on the page size being a power of two.
    const auto down = [page](std::uintptr_t a) {
        return a & ~static_cast<std::uintptr_t>(page - 1);
    };
    const auto up = [&](std::uintptr_t a) {
        return down(a + static_cast<std::uintptr_t>(page) - 1);
    };
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t end = start + ph.p_memsz;
        if (ph.p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(start);
        } else if (ph.p_type == PT_GNU_RELRO || (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))) {
            // Any page that shares bytes with these may hold what the loader wrote.
            object.written.emplace_back(down(start), up(end));
        } else if (ph.p_type == PT_LOAD && ph.p_memsz != 0) {
            object.readOnly.emplace_back(down(start), up(end));
        }
    }
    // Without a dynamic section there are no names or needs to read, but the object's ranges still
    // count when the address is looked up.
    if (dynamic == nullptr) {
        objects.push_back(std::move(object));
        return 0;
    }
    // Names are stored as offsets into a string table whose own entry may come later in the
    // section, so they are collected first and read after the loop.
    std::uintptr_t strings = 0;
    std::vector<std::uintptr_t> needed;
    std::uintptr_t soname = 0;
    bool hasSoname = false;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_STRTAB:
                strings = d->d_un.d_ptr;
                break;
            case DT_NEEDED:
                needed.push_back(d->d_un.d_val);
                break;
            case DT_SONAME:
                soname = d->d_un.d_val;
                hasSoname = true;
                break;
            case DT_TEXTREL:
                object.textRelocations = true;
                break;
            case DT_FLAGS:
                object.textRelocations |= (d->d_un.d_val & DF_TEXTREL) != 0;
                break;
            default:
                break;
        }
    }
    // The loader makes the table's address absolute in a writable dynamic section; the
    // kernel's own object keeps it relative.
    if (strings != 0 && strings < info->dlpi_addr) {
        strings += info->dlpi_addr;
    }
    if (strings != 0) {
        const char* table = reinterpret_cast<const char*>(strings);
        for (std::uintptr_t offset : needed) {
            object.needs.emplace_back(table + offset);
        }
        if (hasSoname) {
            object.names.emplace_back(table + soname);
        }
    }
    // The file name is a second key, for a need that names an object without a soname. The main
    // program usually has an empty path and gets no such name.
    if (!object.path.empty()) {
        object.names.push_back(baseName(object.path));
    }
    objects.push_back(std::move(object));
    return 0;
}

bool contains(const std::vector<Range>& ranges, std::uintptr_t address) {
    return std::any_of(ranges.begin(), ranges.end(), [address](const Range& r) {
        return address >= r.first && address < r.second;
    });
}

// The read-only ranges with every written range taken out.
std::vector<Range> untouchedRanges(const LoadedObject& object) {
    std::vector<Range> result;
    for (Range range : object.readOnly) {
        std::vector<Range> pieces{range};
        // Each cut may split a piece in two, and the next cut works on what is left: [0x1000,
        // 0x6000) cut by [0x2000, 0x3000) leaves [0x1000, 0x2000) and [0x3000, 0x6000).
        for (const Range& cut : object.written) {
            std::vector<Range> next;
            for (const Range& piece : pieces) {
                if (cut.second <= piece.first || cut.first >= piece.second) {
                    next.push_back(piece);
                    continue;
                }
                if (piece.first < cut.first) {
                    next.emplace_back(piece.first, cut.first);
                }
                if (cut.second < piece.second) {
                    next.emplace_back(cut.second, piece.second);
                }
            }
            pieces.swap(next);
        }
        result.insert(result.end(), pieces.begin(), pieces.end());
    }
    return result;
}

}  // namespace

ReleasedLibraryPages releaseLibraryPagesOnlyNeededBy(const void* address) {
    ReleasedLibraryPages released;
    std::vector<LoadedObject> objects;
    ::dl_iterate_phdr(collectObject, &objects);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    // The size stands for "not found" and also keeps the loop running until a match.
    std::size_t root = objects.size();
    for (std::size_t i = 0; i < objects.size() && root == objects.size(); ++i) {
        if (contains(objects[i].readOnly, at) || contains(objects[i].written, at)) {
            root = i;
        }
    }
    if (root == objects.size()) {
        return released;
    }
    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        for (const std::string& name : objects[i].names) {
            // emplace keeps the first entry, so of two objects with the same name the one earlier
            // in the loader's list is taken.
            byName.emplace(name, i);
        }
    }
    // What the root needs, through any depth; then what everything outside that needs.
    const auto reach = [&](std::vector<std::size_t> pending, std::vector<bool>& seen) {
        while (!pending.empty()) {
            const std::size_t i = pending.back();
            pending.pop_back();
            for (const std::string& need : objects[i].needs) {
                const auto found = byName.find(need);
                // The root is never marked or followed. If the main program links the root,
                // following it would count the root's own dependencies as needed by others, and
                // nothing would be released. The check of `seen` also ends cycles.
                if (found != byName.end() && !seen[found->second] && found->second != root) {
                    seen[found->second] = true;
                    pending.push_back(found->second);
                }
            }
        }
    };
    std::vector<bool> rootNeeds(objects.size(), false);
    reach({root}, rootNeeds);
    std::vector<bool> othersNeed(objects.size(), false);
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i != root && !rootNeeds[i]) {
            others.push_back(i);
        }
    }
    // Say root A needs B and C, C needs D, and the main program needs C. The first pass marks B, C
    // and D, this one marks C and D, so B alone is released.
    reach(others, othersNeed);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!rootNeeds[i] || othersNeed[i] || objects[i].textRelocations) {
            continue;
        }
        std::size_t bytes = 0;
        for (const Range& range : untouchedRanges(objects[i])) {
            // Dropped pages are read again from the file, which would lose anything written to a
            // private mapping; hence the cut ranges. A range that madvise refuses is not counted,
            // and a library with no accepted range is not listed.
            if (::madvise(reinterpret_cast<void*>(range.first), range.second - range.first,
                          MADV_DONTNEED) == 0) {
                bytes += range.second - range.first;
            }
        }
        if (bytes != 0) {
            released.libraries.push_back(objects[i].path);
            released.bytes += bytes;
        }
    }
    return released;
}

}  // namespace platform

#include "service/helpers/directorytree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/thread.h>

#include <cstring>

namespace {

bool askedToEnd() {
    wxThread* thread = wxThread::This();
    return thread != nullptr && thread->TestDestroy();
}

void report(const DeleteProgress& progress, const std::string& path, bool isFile,
            std::int64_t size) {
    if (progress)
        progress(path, isFile, size);
}

// Empties the open folder `fd` (owned: closed here); false when the walk was cancelled.
bool emptyFolder(int fd, const std::string& path, const DeleteProgress& progress) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return true;
    }
    bool cancelled = false;
    while (dirent* entry = readdir(dir)) {
        if (askedToEnd()) {
            cancelled = true;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string full = path + "/" + name;
        struct stat st {};
        const bool known = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            const int child =
                openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0 && !emptyFolder(child, full, progress)) {
                cancelled = true;
                break;
            }
            unlinkat(dirfd(dir), name, AT_REMOVEDIR);
            report(progress, full, false, 0);
        } else {
            const std::int64_t size = known && S_ISREG(st.st_mode) ? st.st_size : 0;
            unlinkat(dirfd(dir), name, 0);
            report(progress, full, true, size);
        }
    }
    closedir(dir);
    return !cancelled;
}

}  // namespace

void DeleteDirectoryTree(const std::string& path, const DeleteProgress& progress) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !emptyFolder(fd, path, progress))
        return;
    rmdir(path.c_str());
    report(progress, path, false, 0);
}

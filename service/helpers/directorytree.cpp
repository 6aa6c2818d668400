/*
 * Deletes a folder tree through the platform layer, handing it the thread's stop request and the
 * caller's progress callback.
 */
#include "service/helpers/directorytree.h"

#include <wx/thread.h>

#include "platform/filesystem.h"

namespace {

bool askedToEnd() {
    wxThread* thread = wxThread::This();
    return thread != nullptr && thread->TestDestroy();
}

}  // namespace

void DeleteDirectoryTree(const std::string& path, const DeleteProgress& progress) {
    platform::removeFolderTree(path, {askedToEnd, progress});
}

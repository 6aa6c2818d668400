// Deleting a folder with everything below it, reporting each removed entry.
//
// The walk works on open folder descriptors and never follows a symbolic link: a link inside
// the tree is removed as an entry, never entered, so a link pointing outside cannot make the
// service (running as root) delete what lies beyond it. Results of the individual removals are
// ignored: what could not be removed stays, and the walk goes on.
//
// When the calling thread is a toolkit thread that has been asked to end, the walk stops before
// the next entry and makes no further callback. The toolkit must be initialised (the service
// does so before any thread starts).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// (path, is a file, size in bytes); folders are reported after their content with size 0.
using DeleteProgress = std::function<void(const std::string& path, bool isFile, std::int64_t size)>;

void DeleteDirectoryTree(const std::string& path, const DeleteProgress& progress);

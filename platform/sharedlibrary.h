// Shared libraries that the program loads by path at run time (a library of another vendor
// that it binds on first use), and the effective user of the process.
//
// Thread safety: any thread. Libraries are never unloaded. Nothing throws.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace platform {

struct SharedLibrary;

// "LoadLibraryW" for a file: the library at `path` with every symbol bound now, or null with
// last error ERROR_MOD_NOT_FOUND (the loader's message in `error` when given).
SharedLibrary* loadSharedLibrary(const std::string& path, std::string* error = nullptr);

// "GetProcAddress": the function `name` of the library, or null with ERROR_PROC_NOT_FOUND.
void* sharedLibrarySymbol(SharedLibrary* library, const char* name);

// `call` bound to the library's function `name`; false (and `call` null) when it lacks it. A
// library loaded on first use binds a table of its calls this way and is used only whole.
template <class Function>
bool bindSharedLibraryCall(SharedLibrary* library, Function*& call, const char* name) {
    call = reinterpret_cast<Function*>(sharedLibrarySymbol(library, name));
    return call != nullptr;
}

// The table of calls of the library at `path`, loaded and bound on the first call and kept for
// the process (never unloaded): `bind(library, table)` binds each call and says whether every
// one bound. Null when the library cannot be loaded or lacks a call.
template <class Table, class Bind>
const Table* loadCallTable(const char* path, Bind bind) {
    static const Table* const loaded = [&]() -> const Table* {
        SharedLibrary* library = loadSharedLibrary(path);
        if (library == nullptr) {
            return nullptr;
        }
        static Table table;
        return bind(library, table) ? &table : nullptr;
    }();
    return loaded;
}

// The effective user id of the process.
uid_t effectiveUserId();

// The real user id of the process: the user who started it (root under sudo).
uid_t realUserId();

}  // namespace platform

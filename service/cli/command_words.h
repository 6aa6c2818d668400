// Which library runs a command line. The launcher decides from its arguments before it loads
// either, so this header needs nothing but the language: the service library
// (libbrellocbackup.so) runs the service, its console mode and the commands that need the
// service's own code; the command line's library (libbrelloccli.so) runs every other command,
// unknown words too, without loading the stores' database wrapper and the toolkit's GUI
// libraries it drags in (most of a command's start-up).
#pragma once

#include <cstddef>

namespace brelloc::cli {

// Commands whose work opens the local stores or runs the selection and configuration code:
// their handlers are the service library's (StoreCommand, row for row).
inline constexpr const char* kStoreCommandWords[] = {
    "restore",
    "vssinfo",
    "userdisplayname",
    "activate",
    "keylessactivate",
    "addbackupset",
    "listloggers",
    "listconfigvars",
    "lastbackup",
    "filesbackedup",
    "lastbackupresult",
    "dumpbackupset",
    "rmbackupset",
    "quotaused",
    "backedupfiles",
    "enablelocalbackup",
    "disablelocalbackup",
    "userauthenticate",
    "userassistedauthenticate",
};
inline constexpr std::size_t kStoreCommandCount =
    sizeof(kStoreCommandWords) / sizeof(kStoreCommandWords[0]);

// Commands that call the service library's code through HostCommands.
inline constexpr const char* kHostCommandWords[] = {"secureservice", "localbackup", "dsunc"};

// `argument` is "/" and `word` in any ASCII case.
inline bool IsCommandArgument(const char* argument, const char* word) {
    if (argument[0] != '/') {
        return false;
    }
    const char* a = argument + 1;
    for (; *a != '\0' && *word != '\0'; ++a, ++word) {
        const char c = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        if (c != *word) {
            return false;
        }
    }
    return *a == '\0' && *word == '\0';
}

inline bool RunsInServiceLibrary(int argc, const char* const* argv) {
    if (argc < 2 || IsCommandArgument(argv[1], "d")) {
        return true;
    }
    for (const char* word : kStoreCommandWords) {
        if (IsCommandArgument(argv[1], word)) {
            return true;
        }
    }
    for (const char* word : kHostCommandWords) {
        if (IsCommandArgument(argv[1], word)) {
            return true;
        }
    }
    return false;
}

}  // namespace brelloc::cli

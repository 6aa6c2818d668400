/*
 * Finds the handler of a command word by walking two parallel tables, so a new command needs a row
 * at the same position in both.
 */
#include "service/clistore/store_commands.h"

#include "service/cli/command_words.h"
#include "service/clistore/activation_commands.h"
#include "service/clistore/listing_commands.h"
#include "service/clistore/restore_command.h"
#include "service/clistore/status_commands.h"

namespace brelloc::cli {

namespace {

// Row for row with kStoreCommandWords, which the launcher reads without this library.
const CommandHandler kStoreHandlers[] = {
    RestoreCommand,
    VssInfoCommand,
    UserDisplayNameCommand,
    ActivateCommand,
    KeylessActivateCommand,
    AddBackupSetCommand,
    ListLoggersCommand,
    ListConfigVarsCommand,
    LastBackupCommand,
    FilesBackedUpCommand,
    LastBackupResultCommand,
    DumpBackupSetCommand,
    RmBackupSetCommand,
    QuotaUsedCommand,
    BackedUpFilesCommand,
    EnableLocalBackupCommand,
    DisableLocalBackupCommand,
    UserAuthenticateCommand,
    UserAuthenticateCommand,
};
// This catches a missing or extra row but not two swapped rows, which would compile and run the
// wrong command.
static_assert(sizeof(kStoreHandlers) / sizeof(kStoreHandlers[0]) == kStoreCommandCount);

}  // namespace

CommandHandler StoreCommand(const std::string& word) {
    for (std::size_t i = 0; i < kStoreCommandCount; ++i) {
        // The comparison is exact and the position of the match picks the handler, so two words
        // may share one.
        if (word == kStoreCommandWords[i]) {
            return kStoreHandlers[i];
        }
    }
    return nullptr;
}

}  // namespace brelloc::cli

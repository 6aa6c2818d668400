/*
 * Holds no state of its own: most calls pass straight through to static settings classes. The
 * exceptions turn integer flags into set or delete calls, convert the machine id to a UTF-8
 * standard string, and ask the running thread whether it should end.
 */
#include "service/app/database_settings.h"

#include <wx/thread.h>

#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

int ServiceDatabaseSettings::GetManifestNumber() {
    return StateSettings::GetManifestNumber();
}

int ServiceDatabaseSettings::GetDataRetentionDays() {
    return CacheSettings::GetDataRetentionDays();
}

bool ServiceDatabaseSettings::GetDrpEnabled() {
    return OptionsSettings::GetDrpEnabled();
}

void ServiceDatabaseSettings::SetFileStatesDirty(bool dirty) {
    StateSettings::SetFileStatesDirty(dirty);
}

void ServiceDatabaseSettings::SetRecoverFileStates(bool recover) {
    StateSettings::SetRecoverFileStates(recover);
}

void ServiceDatabaseSettings::SetSetScan(bool scan) {
    StateSettings::SetSetScan(scan);
}

void ServiceDatabaseSettings::SetFsScan(bool scan) {
    StateSettings::SetFsScan(scan);
}

void ServiceDatabaseSettings::SetVssScan(bool scan) {
    StateSettings::SetVssScan(scan);
}

// The setting is a marker that is either present or absent: a non-zero value writes it, and zero
// deletes it rather than storing a 0.
void ServiceDatabaseSettings::SetFileStatesInitialized(int value) {
    if (value) {
        StateSettings::SetFileStatesInitialized();
    } else {
        StateSettings::DeleteFileStatesInitialized();
    }
}

// Zero is ignored here, so a marker once set cannot be cleared through this call.
void ServiceDatabaseSettings::SetFilesystemTableFixed(int value) {
    if (value) {
        StateSettings::SetFilesystemTableFixed();
    }
}

std::string ServiceDatabaseSettings::GetMachineId() {
    return RootSettings::GetMachineId().ToStdString(wxConvUTF8);
}

bool ServiceDatabaseSettings::CurrentThreadAskedToEnd() {
    // This() gives null on the main thread and on threads wxWidgets did not create; those are
    // answered false.
    wxThread* thread = wxThread::This();
    return thread && thread->TestDestroy();
}

}  // namespace brelloc::app

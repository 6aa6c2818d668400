// "state.dat" as a whole: the check that makes it usable at start-up and before every backup,
// recognising a missing, outdated or broken schema, upgrading it in place or clearing it.
//
// A busy, locked or failing file is never cleared or deleted: only a missing base table or a
// file that is not a database leads there. Each upgrade step runs in a transaction of its own.
// None of these functions throws, apart from CreateStateDbTables.
#pragma once

#include <wx/string.h>

// UpgradeStateDb's answers.
enum StateDbUpgrade {
    kStateDbUnavailable = -1,  // busy, locked or failing: nothing was decided
    kStateDbInvalid = 0,       // a base table missing, or a step failed on the content
    kStateDbNew = 1,           // no file_states table
    kStateDbCurrent = 2,
};

bool CheckStateDb();
bool ValidateStateDb(const wxString& path);
bool ClearStateDb(const wxString& path);
void CreateStateDbTables(const wxString& path);
int UpgradeStateDb(const wxString& path);

// Applying a configuration downloaded from the account service: a database of the shape of
// conf.dat whose parts replace or override the local configuration, and whose parameters become
// settings of the sections "options", "scheduling" and "userinfo".
//
// The downloaded file is outside input. It is never opened for writing and none of its schema
// text runs: its known tables and columns are copied, row by row with bound values, into a
// private copy in the data folder (in the local database's text encoding), and only that copy is
// attached to the local database. A known table that is a view, and a file that is not a
// database, make the configuration unusable.
//
// Runs on the thread of the configuration sync or of the sign-in; no lock of its own.
#pragma once

#include <wx/string.h>

class ConfigDatabase;

// Result codes of the application.
inline constexpr int kApplyDone = 0;
inline constexpr int kApplyServerUnusable = -20;  // EC_CLIENT_20
inline constexpr int kApplyLocalUnusable = -21;   // EC_CONFIGURATION_ERROR
inline constexpr int kApplyUpgradeRequired = 15;  // EC_CLIENT_UPGRADE_REQUIRED

// Merges the server configuration at `serverPath` into the local database at `localPath`
// (empty: the live conf.dat) and applies its parameters. With `full` the server's folder
// selection, sets and network rules replace the local ones; without it only forced or locked
// parts do. The parameter table is always replaced. When a merge fails the remaining steps
// still run, and the answer is kApplyLocalUnusable with `failedMerge` (when given) naming the
// first failed merge.
int ApplyServerConfiguration(const wxString& serverPath, const wxString& localPath, bool full,
                             wxString* failedMerge = nullptr);

// Writes the parameters of `source` (all, or the forced ones) into the settings and sets their
// forced flags. Unless `applyAll` or the parameter is forced, a value is written only when
// `previous` forces the same parameter.
void ApplyOptions(ConfigDatabase& source, ConfigDatabase* previous, bool applyAll, bool forcedOnly);
// Takes the local-backup target (and its share credentials) out of the parameters of `server`
// into the settings.
void ApplyLocalBackupNetworkPath(ConfigDatabase& server);
// The forced parameters of the live conf.dat, written again.
void ReapplyForcedOptions();
// Clears the forced flags that the live conf.dat no longer forces.
void ClearStaleForcedFlags();

// Sets every backup set that the last configuration applied to the live conf.dat locks (its
// rules or its selection) back as that configuration gives it, in case a program changed or
// removed it since; logs each set it refused so. The number of sets set back, -1 on a failure.
int RestoreLockedSets();
// Drops the locked sets kept from the last configuration applied: a machine set up anew for an
// account must not have another account's locks set back into its sets.
void ForgetLockedSets();

// Copies the known tables and columns of the configuration at `serverPath` into a new database
// at `copyPath` with text encoding `encoding` ("UTF-8", "UTF-16le", ...). False (logged, no file
// left) when the server file is not a usable configuration.
bool CopyServerConfiguration(const wxString& serverPath, const wxString& copyPath,
                             const wxString& encoding);

// Backup-set definition files: UTF-8 text in sections EXCLUSIVE, SET, PATHS and RULES that an
// administrator imports ("addbackupset"), and the same text written for a stored set
// ("dumpbackupset"). Files added before the client is configured wait in a queue in the data
// folder.
//
// The parser is a pure function over the file's bytes; the operations open their own
// configuration store and run on the calling thread. Result codes as the command line reports
// them (SetDefinitionResult).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <wx/stream.h>
#include <wx/string.h>

#include "service/selection/backup_set.h"

class ConfigurationStore;

enum SetDefinitionResult {
    kSetDefinitionDone = 0,
    kSetDefinitionNotFound = 1,  // cannot open or queue; no set of that name
    kSetDefinitionNameTaken = 2,
    kSetDefinitionInvalid = 3,
    kSetDefinitionCharset = 4,
    kSetDefinitionStoreFailed = 5
};

class SetDefinitionError : public std::runtime_error {
public:
    SetDefinitionError(int line, const std::string& message)
        : std::runtime_error(message), m_line(line) {}
    int line() const { return m_line; }

private:
    int m_line;
};
// Result 3.
class ParseError : public SetDefinitionError {
    using SetDefinitionError::SetDefinitionError;
};
// Result 4: UTF-16 or not UTF-8.
class BadCharsetException : public SetDefinitionError {
    using SetDefinitionError::SetDefinitionError;
};

// What a file says: whether it removes the stored sets first, and the sets it adds.
struct SetDefinition {
    bool exclusive = false;
    int setSections = 0;  // SET headers read, including sets a later EXCLUSIVE removed
    std::vector<BackupSet> sets;
};

// Longest line the reader takes; a longer one ends the file there.
inline constexpr size_t kMaxSetDefinitionLine = 16u << 20;

// Parses a whole file. Throws ParseError or BadCharsetException with the line number.
SetDefinition ParseSetDefinition(const std::string& bytes);

// The definition text of one set (LF line ends).
wxString SetDefinitionText(const BackupSet& set);

// A loaded store, or none after logging `failure` (a format with one %s for the reason): a
// store that could not read its sets is never handed out, so it cannot save over them.
std::unique_ptr<ConfigurationStore> LoadStoreOrLog(const char* failure, bool readOnly = false);

// Imports the file at `path` into `store` (not saved); only a file that parsed and passed its
// checks whole changes the store.
int AddBackupSetToStore(ConfigurationStore& store, const wxString& path);
// The same over the file's bytes.
int AddBackupSetTextToStore(ConfigurationStore& store, const std::string& bytes,
                            const wxString& path);
// Imports and saves, or queues the file when the client is not configured yet.
int AddBackupSet(const wxString& path);
int EnqueueSetDefinitionFile(const wxString& path);
void ImportEnqueuedBackupSets();
void ClearEnqueuedBackupSets();
int DeleteBackupSet(const wxString& name);
int DumpBackupSet(const wxString& name, wxOutputStream& out);

// The named parameters of a configuration database (the local "conf.dat" or a server
// configuration of the same shape), its file-selection rows, and the merges of one
// configuration database into another.
//
// A parameter is named "<section>.<key>" ("options.forcefs"); its value is an integer, a text
// or a binary value, and `forced` says whether an administrator's configuration imposes it.
//
// Every connection carries an authorizer that refuses ATTACH of any file but the merge source
// being attached and PRAGMA on any schema but "main": nothing read from a database can steer
// this connection to other files.
//
// An object belongs to one thread at a time. No operation throws: failures are logged (toolkit
// log) and answered with false or an empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

// SQLite's storage classes as parameter value types.
enum ParamType {
    kParamInteger = 1,
    kParamFloat = 2,
    kParamText = 3,
    kParamBlob = 4,
    kParamNull = 5
};

// Encryption key sources as bits.
enum KeySource : unsigned {
    kKeySourceDefault = 1,
    kKeySourceCustomFromTextbox = 2,
    kKeySourceCustomFromFile = 4,
    kKeySourceUrl = 8,
    kKeySourceRandom = 16,
    kKeySourceEscrowSelf = 32,
    kKeySourceEscrowOthers = 64,
};

// The OR of the bits of the comma-separated words (exact upper case; other pieces add nothing).
unsigned ParseEncryptionKeySources(const wxString& text);
// One rule a line, "sources;sources": when any source of the first set is allowed, the second
// set is not. Lines that are not exactly two non-empty pieces are skipped.
std::vector<std::pair<unsigned, unsigned>> ParseKeySourceRules(const wxString& text);

class ConfigDatabase {
public:
    // `path` empty: the live conf.dat. With `recreateOnError` a file whose base tables are
    // missing gets the full configuration schema; a busy or failing file is never recreated.
    // A failed open leaves IsUsable() false. A `scratch` file is a private copy deleted after
    // use (OpenScratchFile).
    explicit ConfigDatabase(const wxString& path = wxString(), bool recreateOnError = false,
                            bool scratch = false);
    ~ConfigDatabase();
    ConfigDatabase(const ConfigDatabase&) = delete;
    ConfigDatabase& operator=(const ConfigDatabase&) = delete;

    // Empty after a failed open.
    const wxString& GetPath() const { return m_path; }
    bool IsUsable() const { return !m_path.empty(); }

    // Outputs may be null. With *type == kParamText on entry and `text` given, any value comes
    // back as text. Sets *type to the stored type and *forced; false when the parameter is
    // missing or its type has no output (or is FLOAT or NULL).
    bool GetParam(const wxString& name, std::int64_t* integer, wxMemoryBuffer* blob, wxString* text,
                  bool* forced, int* type);
    bool GetBoolParam(const wxString& name, bool& value, bool& forced);
    // False for values that do not fit 32 bits (above 2^32 - 1); the low 32 bits otherwise.
    bool GetIntParam(const wxString& name, std::int32_t& value, bool& forced);
    // Only a value stored as TEXT.
    bool GetStringParam(const wxString& name, wxString& value, bool& forced);
    // Stores TEXT with forced 0, in a transaction of its own.
    bool SetParam(const wxString& name, const wxString& value);
    bool RemoveParam(const wxString& name);
    bool ListParams(wxArrayString& names, bool forcedOnly);
    bool RemoveFilesystemEntries(const wxArrayString& folders);
    // Selects each path with everything below it (state 288), in place of any entry it had, in
    // one transaction; false (logged, nothing changed) when it fails. `owner`: the uid of the
    // user who asked, whose rights bound what is backed up there; none for an administrator.
    bool AddToSelection(const wxArrayString& paths,
                        std::optional<std::uint32_t> owner = std::nullopt);

    // The merges: each is one transaction on this database with `source` attached (its path
    // bound, never spliced); a failure leaves this database as before that merge, and both
    // objects stay usable.
    bool CopyFilesystemFrom(ConfigDatabase& source);
    bool CopySetsFrom(ConfigDatabase& source);
    bool MergeSetsFrom(ConfigDatabase& source);
    bool CopyParamsFrom(ConfigDatabase& source);
    bool MergeNetworkRulesFrom(ConfigDatabase& source, bool replaceAll);

    wxSQLite3Database& database() { return m_db; }

private:
    class Guard;
    struct Statements;
    enum class Merge { filesystem, sets, mergeSets, params, networkRules };

    void OpenFile();
    void OpenAndPrepare();
    void CreateSchema();
    void PrepareStatements();
    void FinalizeStatements();
    void EnsureKeySourceDefaults();
    void ReopenAfterMerge();
    bool RunMerge(ConfigDatabase& source, Merge kind, bool replaceAll);
    // The bodies, inside the merge's transaction; MergeSets answers whether a forced set was
    // found on either side.
    void MergeSets();
    void MergeNetworkRules(bool replaceAll);

    wxString m_path;
    bool m_recreateOnError;
    bool m_scratch;
    wxSQLite3Database m_db;
    std::unique_ptr<Guard> m_guard;
    std::unique_ptr<Statements> m_statements;
    bool m_forcedSetsFound = false;
};

// SHA-1 (40 lower-case digits) over the forced parameters (name then value as text, by name)
// and the forced sets (guid, "1"/"0" for force_rules and force_selection, by guid) of the
// configuration at `path` (empty: the live conf.dat).
wxString GetForcedConfigChecksum(const wxString& path = wxString());
// guid and folder of every set folder that starts with "VSS/", concatenated by guid and folder.
wxString GetVssSetsSignature(ConfigDatabase& db);

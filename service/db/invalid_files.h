// Versions the storage service marked invalid: never restored, never counted as backed up.
//
// DelimitedList: a lock-guarded sorted set of "key>value" texts (here: path > version id, the
// version's backup time in decimal). Any thread; every operation takes the lock.
// InvalidFilesHelper: the table invalid_files of "state.dat", keyed by (filename, version_id),
// refreshed from a server listing. One thread per object, own connection; failures are logged
// (toolkit log) and answered with the neutral value.
#pragma once

#include <functional>
#include <mutex>
#include <set>

#include <wx/string.h>
#include <wx/wxsqlite3.h>

class DelimitedList {
public:
    // False (with a warning) when both parts are empty.
    bool Add(const wxString& key, const wxString& value);
    void Clear();
    // A copy of the set; `take` empties the list in the same step.
    std::set<wxString> GetAll(bool take);
    // False (with a warning) when both parts are empty.
    bool Contains(const wxString& key, const wxString& value) const;
    bool Empty() const;
    // Exactly one ">" gives key and value; anything else false with both cleared.
    static bool Split(const wxString& entry, wxString& key, wxString& value);

private:
    mutable std::mutex m_mutex;
    std::set<wxString> m_entries;
};

class InvalidFilesHelper {
public:
    // Calls `found` for every listed (full path, version id) that the server flags invalid;
    // throws when the listing cannot be completed.
    using Found = std::function<void(const wxString& path, const wxString& versionId)>;
    using Lister = std::function<void(const Found& found)>;

    InvalidFilesHelper();
    ~InvalidFilesHelper();
    InvalidFilesHelper(const InvalidFilesHelper&) = delete;
    InvalidFilesHelper& operator=(const InvalidFilesHelper&) = delete;

    bool IsOpen() const { return m_db.IsOpen(); }
    void Add(const wxString& filename, const wxString& versionId);
    void Clear();
    // Adds every stored entry to `list`; a cancellation leaves `list` empty.
    void Get(DelimitedList& list);
    // Replaces the table with a complete listing: the entries go to a new table that takes the
    // old one's place only when the listing ended well; with "drp_enabled" off the table is
    // emptied and the server is not asked.
    void UpdateInvalidList(const Lister& list);
    // Moves the collected entries into the table being filled; false when closed or failed.
    bool StoreList();

private:
    void StoreInto(const wxString& table);

    wxSQLite3Database m_db;
    wxSQLite3Statement m_insert;
    wxSQLite3Statement m_delete;
    DelimitedList m_collected;
    wxString m_target = "invalid_files";
};

// "resume.dat": what lets interrupted transfers continue. For an upload: the storage service's
// resume token with the hash of the content being sent, the file's signature and the saved hash
// state; for a download: where the part file lies, which key decrypts it and how far it was
// written and flushed.
//
// Each thread opens its own object. Failures never leave an operation: they are logged (toolkit
// log) and answered with the neutral value, so transfers then start from the beginning. Only
// the service reads and writes the file (owner-only mode).
#pragma once

#include <cstdint>
#include <string>

#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

// Where the download of a part file resumes: the recorded extent written and flushed so far,
// rounded down to 4096 bytes, never beyond the file's size; 0 when no extent was recorded;
// -1 when the file is missing, unreadable or larger than `expectedSize`.
std::int64_t FindResumeOffset(const wxString& path, std::int64_t expectedSize,
                              std::int64_t writtenExtent);

class ResumeDatabase : public wxSQLite3Database {
public:
    ResumeDatabase();
    ~ResumeDatabase() override;
    ResumeDatabase(const ResumeDatabase&) = delete;
    ResumeDatabase& operator=(const ResumeDatabase&) = delete;

    bool StoreBackupInfo(const wxString& filename, const std::string& hash,
                         const std::string& token);
    bool GetBackupInfo(const wxString& filename, std::string& token, std::string& hash);
    // The token when the stored hash is `hash`; a stale row (other content) is removed with
    // the file's signature and hash state, and the answer is empty.
    std::string GetResumeToken(const wxString& filename, const std::string& hash);
    bool RemoveBackupInfo(const wxString& filename);
    bool RemoveAllBackupInfo();

    bool StoreRdiff(const wxString& filename, const wxMemoryBuffer& rdiff);
    bool GetRdiff(const wxString& filename, wxMemoryBuffer& rdiff);
    bool RemoveRdiff(const wxString& filename);

    // An empty buffer only removes the stored state.
    bool StoreShaCtx(const wxMemoryBuffer& ctx, const wxString& filename);
    bool GetShaCtx(const wxString& filename, wxMemoryBuffer& ctx);
    bool RemoveShaCtx(const wxString& filename);

    void RemoveFile(const wxString& filename);
    wxArrayString GetFileNames();

    // `written` is the extent of the part file written and flushed so far (the restore job
    // records it at each resume point).
    bool StoreRestoreInfo(const wxString& manifestPath, std::int64_t versionId,
                          const wxString& localPath, int keyIndex, std::int64_t written);
    bool GetRestoreInfo(const wxString& manifestPath, std::int64_t versionId,
                        std::int64_t expectedSize, wxString& localPath, int& keyIndex,
                        std::int64_t& offset);
    bool RemoveRestoreInfo(const wxString& manifestPath, std::int64_t versionId);

    // Upload rows older than two months; restore rows whose part file is gone.
    void Cleanup();
    void CleanupRestores();

private:
    void CreateTables();
    bool Run(wxSQLite3Statement& stmt, const char* failure);
    // Statement `which` with the file name (and a blob) bound.
    bool RunForName(int which, const wxString& filename, const wxMemoryBuffer* blob,
                    const char* failure);

    wxSQLite3Statement m_s[13];
};

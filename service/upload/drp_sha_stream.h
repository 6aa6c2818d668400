// DrpSHAStream: the SHA-1 filter an upload reads its file through. Every 4608 bytes (a resume
// point) it records the running SHA-1 context, keeps the newest records (at most options
// "drp_resume_point_stack_depth") and saves them in the file's sha_ctx row of resume.dat when
// an attempt fails or retries, so that an upload resumed at one of those points can send the
// hash of what the storage service will hold: the bytes of the old attempt below the point,
// the current ones above it.
//
// Without a resume database or name it is a plain seekable SHA-1 stream (a resume patch's
// hash). Seeking moves the parent only; the context does not follow (callers restore a record).
//
// Stored form: 104-byte records, oldest first: the position (8 bytes, little-endian) and the
// 96 bytes of the context in the layout of OpenSSL's SHA_CTX. Every saved record carries the
// context of its own position: a point known only from an earlier attempt, beyond the newest
// record, is never saved with a context it does not have.
//
// Ownership: owns its parent. One fiber at a time. Throws the parent's exceptions.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "veltan/streams/hash.h"

class ResumeDatabase;

struct ResumeRecord {
    static constexpr std::size_t kSize = 104;
    std::uint64_t position = 0;
    unsigned char context[96] = {};
};

// Splits a stored sha_ctx row into records; false when its length is not a whole number of
// records.
bool ParseResumeRecords(const void* data, std::size_t length, std::vector<ResumeRecord>& records);

class DrpSHAStream : public Veltan::_HashStream<1> {
public:
    using ptr = std::shared_ptr<DrpSHAStream>;
    static constexpr std::uint32_t kInterval = 4608;

    // `depth` 0: options "drp_resume_point_stack_depth".
    DrpSHAStream(Veltan::Stream::ptr parent, ResumeDatabase* resumeDb, const wxString& fileName,
                 std::uint32_t depth = 0);

    bool supportsSeek() override { return parent()->supportsSeek(); }
    bool supportsTell() override { return parent()->supportsTell(); }
    std::int64_t seek(std::int64_t offset, Anchor anchor) override;
    void updateHash(const void* data, std::size_t length) override;

    // Saves the records in the file's sha_ctx row (an empty set removes the row).
    void WriteSHACtxToDB();
    // The records in their stored form.
    std::string GetResumeData();
    // Continues from `record`: its context becomes the live one and its position the newest
    // record (position 0: a fresh context, no records). False, nothing changed, when the
    // record's context is not a SHA-1 context.
    bool RestoreResumeRecord(const ResumeRecord& record);
    // The 40 lower-case hexadecimal digits of the digest so far.
    wxString GetHashHex();

    // The highest resume point an earlier attempt is known to have reached.
    std::uint64_t LatestKnownResumePoint() const { return m_latestKnownResumePoint; }
    void NoteKnownResumePoint(std::uint64_t position);

    const std::deque<ResumeRecord>& records() const { return m_records; }
    std::uint32_t untilNext() const { return m_untilNext; }

private:
    void record();

    std::uint32_t m_interval = kInterval;
    std::uint32_t m_depth;
    std::uint32_t m_untilNext = kInterval;
    std::uint64_t m_position = 0;
    std::deque<ResumeRecord> m_records;
    ResumeDatabase* m_resumeDb;
    wxString m_fileName;
    std::uint64_t m_latestKnownResumePoint = 0;
};

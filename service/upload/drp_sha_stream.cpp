/*
 * Hashes the bytes that pass through and, at each full interval, keeps a copy of the hash context
 * with its position, dropping the oldest beyond m_depth. WriteSHACtxToDB packs these records into
 * bytes and stores them under the file name; ParseResumeRecords unpacks such bytes, and
 * RestoreResumeRecord continues the hash from one record. Restoring does not move the parent
 * stream, so the caller must also seek to the record's position.
 */
#include "service/upload/drp_sha_stream.h"

#include <wx/buffer.h>

#include <algorithm>
#include <cstring>

#include "service/db/resume_database.h"
#include "service/settings/optionssettings.h"
#include "service/upload/upload_log.h"

using upload::SendCtxLog;
using upload::SendLog;

bool ParseResumeRecords(const void* data, std::size_t length, std::vector<ResumeRecord>& records) {
    records.clear();
    // A length that is no whole number of records is refused with the list left empty; zero length
    // succeeds with no records.
    if (length % ResumeRecord::kSize != 0) {
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < length; at += ResumeRecord::kSize) {
        ResumeRecord r;
        // The position is stored lowest byte first, so it is rebuilt from the top byte down: 00 12
        // and six zero bytes give 0x1200, or 4608.
        for (int i = 7; i >= 0; --i) {
            r.position = (r.position << 8) | p[at + i];
        }
        std::memcpy(r.context, p + at + 8, sizeof r.context);
        records.push_back(r);
    }
    return true;
}

// A depth of 0 takes the setting, raised to at least 1 so that record() never drops the record it
// just added.
DrpSHAStream::DrpSHAStream(Veltan::Stream::ptr parent, ResumeDatabase* resumeDb,
                           const wxString& fileName, std::uint32_t depth)
    : _HashStream<1>(std::move(parent), true),
      m_depth(depth != 0 ? depth
                         : static_cast<std::uint32_t>(std::max<std::int32_t>(
                               1, OptionsSettings::GetDrpResumePointStackDepth()))),
      m_resumeDb(resumeDb),
      m_fileName(fileName) {}

// Moves the parent only; the hash and the record positions stay as they were.
std::int64_t DrpSHAStream::seek(std::int64_t offset, Anchor anchor) {
    return parent()->seek(offset, anchor);
}

void DrpSHAStream::record() {
    // m_position is the last record's position, not the current byte's, so this must run exactly
    // when m_untilNext bytes have been hashed.
    m_position += m_interval;
    ResumeRecord r;
    r.position = m_position;
    // Straight from the context: a buffer made for it every 4608 bytes sent cost two
    // allocations each time.
    copyContext(r.context, sizeof r.context);
    m_records.push_back(r);
    if (m_records.size() > m_depth) {
        m_records.pop_front();
    }
}

void DrpSHAStream::updateHash(const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (length < m_untilNext) {
        _HashStream<1>::updateHash(p, length);
        m_untilNext -= static_cast<std::uint32_t>(length);
        return;
    }
    // With an interval of 4608 and 608 bytes to go, 10000 bytes are hashed as 608, 4608 and 4608,
    // each followed by a record; the last 176 leave m_untilNext at 4432.
    do {
        _HashStream<1>::updateHash(p, m_untilNext);
        p += m_untilNext;
        length -= m_untilNext;
        record();
        m_untilNext = m_interval;
    } while (length >= m_interval);
    if (length > 0) {
        _HashStream<1>::updateHash(p, length);
    }
    m_untilNext = m_interval - static_cast<std::uint32_t>(length);
}

void DrpSHAStream::NoteKnownResumePoint(std::uint64_t position) {
    if (position > m_latestKnownResumePoint) {
        m_latestKnownResumePoint = position;
        VELTAN_LOG_TRACE(SendLog()) << "resuming:m_latestKnownResumePoint=" << position;
    }
}

std::string DrpSHAStream::GetResumeData() {
    std::string out;
    out.reserve(m_records.size() * ResumeRecord::kSize);
    std::uint64_t last = 0;
    for (const ResumeRecord& r : m_records) {
        for (int i = 0; i < 8; ++i) {
            out += static_cast<char>(r.position >> (8 * i));
        }
        out.append(reinterpret_cast<const char*>(r.context), sizeof r.context);
        // Records run from oldest to newest, so this ends as the newest position, or 0 when there
        // are none.
        last = r.position;
    }
    if (last < m_latestKnownResumePoint) {
        // An earlier attempt got further, but no context of that point is held: saving one
        // would let a resume there send a wrong object id.
        VELTAN_LOG_TRACE(SendLog())
            << "GetResumeDataStream:SavetoDB m_latestKnownResumePoint=" << m_latestKnownResumePoint
            << " (kept in memory only)";
    } else {
        m_latestKnownResumePoint = last;
        VELTAN_LOG_TRACE(SendLog()) << "GetResumeDataStream:m_latestKnownResumePoint=" << last;
    }
    return out;
}

void DrpSHAStream::WriteSHACtxToDB() {
    VELTAN_LOG_TRACE(SendCtxLog())
        << "In WriteSHACtxToDB (" << (m_resumeDb != nullptr) << "," << !m_fileName.empty() << ")";
    if (m_resumeDb == nullptr || m_fileName.empty()) {
        VELTAN_LOG_TRACE(SendCtxLog()) << "No filename or resumeinfo in call to WriteSHACtxToDB";
        return;
    }
    VELTAN_LOG_TRACE(SendCtxLog())
        << "Saving hash information to the DB for " << upload::Utf8(m_fileName);
    // Besides packing the records, this call can raise m_latestKnownResumePoint.
    const std::string data = GetResumeData();
    wxMemoryBuffer buffer;
    buffer.AppendData(data.data(), data.size());
    m_resumeDb->StoreShaCtx(buffer, m_fileName);
}

bool DrpSHAStream::RestoreResumeRecord(const ResumeRecord& record) {
    // Position 0 needs no context: the hash simply starts afresh below.
    if (record.position != 0 && !restoreContext(record.context, sizeof record.context)) {
        return false;
    }
    m_position = record.position;
    // Records lie on interval boundaries, so a whole interval follows.
    m_untilNext = m_interval;
    m_records.clear();
    if (record.position == 0) {
        resetHash();
    } else {
        // Kept so that a save before the next boundary still holds a resume point.
        m_records.push_back(record);
    }
    return true;
}

wxString DrpSHAStream::GetHashHex() {
    return wxString::FromUTF8(upload::Hex(hash()));
}

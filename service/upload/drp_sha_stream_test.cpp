/*
 * Checks the hash stream against a one-shot digest of the same bytes. Data arrives either straight
 * through updateHash or by draining a temporary source file into a null stream. Resume records are
 * then read from memory, from their stored form or from the database row, and one is loaded into a
 * second stream that must finish the digest.
 */
#include "service/upload/drp_sha_stream.h"

#include <gtest/gtest.h>

#include "service/db/resume_database.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"
#include "veltan/sha0.h"
#include "veltan/streams/file.h"
#include "veltan/streams/null.h"
#include "veltan/streams/transfer.h"

namespace {

using Veltan::NullStream;

std::string Sha(const std::string& data) {
    unsigned char digest[20];
    Veltan::SHA(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), 20);
}

// The counter gives each call its own source file, so two streams of one test do not overwrite
// each other's data. With a database the name is always /f, so such streams share one row.
DrpSHAStream::ptr Over(const std::string& data, ResumeDatabase* db = nullptr,
                       std::uint32_t depth = 8193) {
    static testing_support::TempDir dir;
    static int count = 0;
    const auto path = dir / ("source" + std::to_string(count++));
    testing_support::writeWhole(path, data);
    auto source = std::make_shared<Veltan::FileStream>(path.string(), Veltan::FileStream::READ,
                                                       Veltan::FileStream::OPEN_EXISTING);
    return std::make_shared<DrpSHAStream>(source, db, db ? wxString("/f") : wxString(), depth);
}

TEST(DrpSHAStream, RecordsEveryResumePointAndKeepsTheNewest) {
    struct Row {
        std::size_t write;
        std::vector<std::uint64_t> positions;
        std::uint32_t untilNext;
        std::uint32_t depth;
    };
    // The second row writes 13834 bytes: three points are passed and 10 bytes count towards the
    // next, leaving 4608 - 10 = 4598. In the third, a depth of 2 drops 4608, the oldest of three.
    const std::vector<Row> rows = {
        {4608, {4608}, 4608, 8193},
        {3 * 4608 + 10, {4608, 9216, 13824}, 4598, 8193},
        {3 * 4608, {9216, 13824}, 4608, 2},
        {100, {}, 4508, 8193},
    };
    for (const Row& row : rows) {
        // The source stays empty because updateHash is called directly; positions follow the bytes
        // hashed, not the parent's.
        auto s = Over("", nullptr, row.depth);
        const std::string data = testing_support::patterned(row.write);
        s->updateHash(data.data(), data.size());
        std::vector<std::uint64_t> got;
        for (const auto& r : s->records()) {
            got.push_back(r.position);
        }
        EXPECT_EQ(got, row.positions) << row.write;
        EXPECT_EQ(s->untilNext(), row.untilNext) << row.write;
        EXPECT_EQ(s->hash(), Sha(data));
    }
}

// A stream restored to a saved record at p and fed the bytes from p on gives the digest of
// the old bytes below p followed by the new ones.
TEST(DrpSHAStream, RestoredRecordContinuesTheDigest) {
    const std::string old = testing_support::patterned(5 * 4608);
    std::string current = old;
    current.replace(3 * 4608, 100, std::string(100, 'z'));
    auto first = Over(old);
    Veltan::transferStream(*first, NullStream::get());
    std::vector<ResumeRecord> saved;
    const std::string data = first->GetResumeData();
    ASSERT_TRUE(ParseResumeRecords(data.data(), data.size(), saved));
    ASSERT_EQ(saved.size(), 5u);

    auto second = Over(current);
    // Records are oldest first, so index 1 is 2 * 4608. The restore sets only the context and the
    // seek moves only the parent, so both are needed to line up at 9216.
    ASSERT_TRUE(second->RestoreResumeRecord(saved[1]));  // at 9216
    second->seek(9216, Veltan::Stream::BEGIN);
    Veltan::transferStream(*second, NullStream::get());
    EXPECT_EQ(second->hash(), Sha(old.substr(0, 9216) + current.substr(9216)));

    ResumeRecord corrupt = saved[1];
    corrupt.context[92] = 200;  // a pending count no context can have
    EXPECT_FALSE(second->RestoreResumeRecord(corrupt));
    ASSERT_TRUE(second->RestoreResumeRecord(ResumeRecord{}));
    EXPECT_EQ(second->hash(), Sha(""));
    EXPECT_TRUE(second->records().empty());
}

class DrpSHAStreamDb : public SettingsTestRoot {};

// Saved contexts go to resume.dat; a point known only from an earlier attempt is never saved
// without the context of that point, and an empty set removes the row.
TEST_F(DrpSHAStreamDb, SavesOnlyRecordsWithTheirContexts) {
    ResumeDatabase db;
    auto s = Over(testing_support::patterned(2 * 4608), &db);
    Veltan::transferStream(*s, NullStream::get());
    // 46080 lies beyond the newest record, 9216, so it must raise the known point without adding a
    // third record to the row.
    s->NoteKnownResumePoint(10 * 4608);
    s->WriteSHACtxToDB();
    wxMemoryBuffer row;
    ASSERT_TRUE(db.GetShaCtx("/f", row));
    std::vector<ResumeRecord> records;
    ASSERT_TRUE(ParseResumeRecords(row.GetData(), row.GetDataLen(), records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().position, 9216u);
    EXPECT_EQ(s->LatestKnownResumePoint(), 10u * 4608);

    // Shares the row written above, so saving no records has something to remove.
    auto empty = Over("", &db);
    empty->WriteSHACtxToDB();
    wxMemoryBuffer none;
    EXPECT_TRUE(!db.GetShaCtx("/f", none) || none.GetDataLen() == 0);
}

}  // namespace

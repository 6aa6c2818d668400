#include <gtest/gtest.h>

#include "platform/faults.h"
#include "zrdfilter/driver_test_support.h"

namespace zrdfilter {
namespace {

TEST_F(DriverTest, CreatesAreLoggedOnlyWhenTheyMadeOrReplacedAFile) {
    start();
    struct Case {
        std::uint32_t disposition;
        IoStatusBlock answer;
        bool logged;
    } cases[] = {
        {FILE_OPEN, done(FILE_OPENED), false},
        {FILE_OPEN_IF, done(FILE_OPENED), false},
        {FILE_CREATE, done(FILE_CREATED), true},
        {FILE_OVERWRITE_IF, done(FILE_OVERWRITTEN), true},
        {FILE_SUPERSEDE, done(FILE_SUPERSEDED), true},  // replaces the file as well
        {FILE_CREATE, {ntStatus(0xC0000035), 0}, false},
        {FILE_OPEN_IF, {STATUS_BUFFER_OVERFLOW, FILE_CREATED}, false},
    };
    std::vector<FileObject> files(std::size(cases));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "/f" + std::to_string(i);
        request(&files[i], name, create(cases[i].disposition), cases[i].answer);
        if (cases[i].logged)
            expected.push_back(name + "|CREATE|");
    }
    EXPECT_EQ(logLines(), lines(expected));
}

TEST_F(DriverTest, AdjacentWritesMergeWithinFifteenRecords) {
    start();
    FileObject a, b, c, others[16];
    // 0, 4096, 8192 in a row: one record.
    for (int i = 0; i < 3; ++i)
        request(&a, "/a", write(4096 * i, 4096), done(4096));
    // 0 and 8192 stay apart until 4096 joins them.
    request(&b, "/b", write(0, 4096), done(4096));
    request(&b, "/b", write(8192, 4096), done(4096));
    request(&b, "/b", write(4096, 4096), done(4096));
    // A write 16 records after its neighbour is not merged.
    request(&c, "/c", write(0, 4096), done(4096));
    for (int i = 0; i < 16; ++i)
        request(&others[i], "/o" + std::to_string(i), write(0, 1), done(1));
    request(&c, "/c", write(4096, 4096), done(4096));
    // The length written counts, and the offset's high word is printed.
    FileObject d;
    request(&d, "/d", write(0x100000000LL, 4096), done(512));

    std::vector<std::string> expected = {"/a|WRITE|00000000-00000000/00003000",
                                         "/b|WRITE|00000000-00000000/00003000",
                                         "/c|WRITE|00000000-00000000/00001000"};
    for (int i = 0; i < 16; ++i)
        expected.push_back("/o" + std::to_string(i) + "|WRITE|00000000-00000000/00000001");
    expected.push_back("/c|WRITE|00000000-00001000/00001000");
    expected.push_back("/d|WRITE|00000001-00000000/00000200");
    EXPECT_EQ(logLines(), lines(expected));
}

TEST_F(DriverTest, AMergedWriteCarriesTheTimeOfItsNewestPart) {
    start();
    FileObject a;
    request(&a, "/a", write(0, 10), done(10));
    setSystemTimeForTesting(kTime + 5);
    request(&a, "/a", write(10, 10), done(10));
    EXPECT_EQ(logLines(),
              wide(std::to_string(kTime + 5) + "|/vol|/a|WRITE|00000000-00000000/00000014\n"));
}

TEST_F(DriverTest, FastIoWritesAndWritableSectionsAreLogged) {
    start();
    FileObject a, b;
    m_fs.names[&a] = "/a";
    m_fs.names[&b] = "/b";
    const std::int64_t offset = 0x200;
    IoStatusBlock io;
    EXPECT_TRUE(ZRDFastIoWrite(m_volume, FASTIO_WRITE, &a, &offset, 16, &io));
    EXPECT_TRUE(ZRDFastIoWrite(m_volume, FASTIO_PREPARE_MDL_WRITE, &a, &offset, 16, &io));
    EXPECT_TRUE(ZRDFastIoWrite(m_volume, FASTIO_MDL_WRITE_COMPLETE, &a, &offset, 16, &io));
    // Read-only sections and failed acquisitions leave nothing.
    ZRDPostAcquireForSectionSynchronization(
        ZRDPreAcquireForSectionSynchronization(m_volume, &b, SyncTypeCreateSection, 0x02), 0);
    ZRDPostAcquireForSectionSynchronization(
        ZRDPreAcquireForSectionSynchronization(m_volume, &b, SyncTypeCreateSection, 0x04),
        STATUS_UNSUCCESSFUL);
    // Repeated writable sections of one file say nothing new.
    for (int i = 0; i < 2; ++i)
        ZRDPostAcquireForSectionSynchronization(
            ZRDPreAcquireForSectionSynchronization(m_volume, &b, SyncTypeCreateSection, 0x04), 0);
    EXPECT_EQ(logLines(), lines({"/a|WRITE|00000000-00000200/00000010",
                                 "/a|WRITE|00000000-00000200/00000010/prep_mdl_write",
                                 "/a|WRITE|00000000-00000200/00000000/mdl_write_complete",
                                 "/b|SECTION_SYNC|00000004"}));
}

TEST_F(DriverTest, SetInformationRecordsSizesAndDeletes) {
    start();
    FileObject f;
    f.fileSize = 10000;
    f.validDataLength = 300;
    Irp del = setInfo(FileDispositionInformation);
    del.deleteFile = true;
    request(&f, "/f", del, done(0));
    del.deleteFile = false;
    request(&f, "/f", del, done(0));
    Irp eof = setInfo(FileEndOfFileInformation);
    eof.newSize = 100;
    request(&f, "/f", eof, done(0));
    eof.newSize = 20000;  // growing is recorded too
    request(&f, "/f", eof, done(0));
    eof.flags = IRP_PAGING_IO;  // but not by paging I/O
    request(&f, "/f", eof, done(0));
    Irp allocation = setInfo(FileAllocationInformation);
    allocation.newSize = 20000;  // above the size: not recorded
    request(&f, "/f", allocation, done(0));
    allocation.newSize = 4096;
    request(&f, "/f", allocation, done(0));
    Irp valid = setInfo(FileValidDataLengthInformation);
    valid.newSize = 0x1000;
    request(&f, "/f", valid, done(0));
    Irp failed = setInfo(FileDispositionInformation);
    failed.deleteFile = true;
    request(&f, "/f", failed, {ntStatus(0xC0000022), 0});

    EXPECT_EQ(logLines(), lines({"/f|DELETE|00000001", "/f|DELETE|00000000",
                                 "/f|TRUNCATE|00000000-00002710/00000000-00000064",
                                 "/f|TRUNCATE|00000000-00002710/00000000-00004e20",
                                 "/f|TRUNCATE|00000000-00002710/00000000-00001000",
                                 "/f|SETVALID|00000000-0000012c/00000000-00001000"}));
}

TEST_F(DriverTest, RenamesLogTheOldNameThenTheNewOne) {
    start({"/a/y.txt", "/watched/sub"}, {"/a"});
    FileObject f, g, h;
    m_fs.renameTarget = "/a/y.txt";
    // Only the new name is included, and the folder is excluded: both lines still appear.
    request(&f, "/a/x.txt", setInfo(FileRenameInformation), done(0));
    // Neither name included: nothing.
    m_fs.renameTarget = "/b/z";
    request(&g, "/b/q", setInfo(FileRenameInformation), done(0));
    // A folder above a rule moved away takes the watched files with it.
    m_fs.renameTarget = "/elsewhere";
    request(&h, "/watched", setInfo(FileRenameInformation), done(0));
    // A failed rename leaves nothing.
    m_fs.renameTarget = "/a/never";
    request(&g, "/a/y.txt", setInfo(FileRenameInformation), {ntStatus(0xC0000035), 0});
    EXPECT_EQ(logLines(), lines({"/a/x.txt|RENAME|", "/a/y.txt|CREATE|", "/watched|RENAME|",
                                 "/elsewhere|CREATE|"}));
}

TEST_F(DriverTest, RulesDecideWhatIsRecorded) {
    start({"/docs"}, {"/docs/tmp"});
    FileObject files[5];
    const char* names[] = {"/docs/a", "/docs/tmp/b", "/other/c", "/docs2/d", "/docs"};
    for (int i = 0; i < 5; ++i)
        request(&files[i], names[i], create(FILE_CREATE), done(FILE_CREATED));
    // Deleting the folder above the rule is logged.
    FileObject parent;
    Irp del = setInfo(FileDispositionInformation);
    del.deleteFile = true;
    request(&parent, "/", del, done(0));
    EXPECT_EQ(logLines(), lines({"/docs/a|CREATE|", "/docs|CREATE|", "/|DELETE|00000001"}));
}

TEST_F(DriverTest, WithoutAnExcludeTableOnlyStatusLinesAndRenamesAreRecorded) {
    writeRules(m_include, {{"/vol", "/"}});
    writeKey({{"OEM", "brelloc"},
              {"LogFile", m_log},
              {"FilterFile", m_include},
              {"BlacklistFile", m_exclude + ".missing"}});
    ASSERT_EQ(STATUS_SUCCESS, DriverEntry(kKey));
    m_volume = ZRDAttachVolume("/vol", &m_fs);
    FileObject f;
    request(&f, "/a", create(FILE_CREATE), done(FILE_CREATED));
    m_fs.renameTarget = "/b";
    request(&f, "/a", setInfo(FileRenameInformation), done(0));
    ZRDForcedFlush();
    const std::string log = testing_support::readWhole(m_log);
    const std::string t = std::to_string(kTime);
    EXPECT_EQ(log,
              wide(t + "|ERROR|ZRD|0000000c|c0000034\n" + t + "|STARTUP|ZRD|00000000|00000000\n" +
                   t + "|/vol|/a|RENAME|\n" + t + "|/vol|/b|CREATE|\n"));
}

TEST_F(DriverTest, NamesThatCouldForgeALineAreEscaped) {
    start();
    FileObject f;
    request(&f, "/a|b\nc%\xFF.txt", create(FILE_CREATE), done(FILE_CREATED));
    EXPECT_EQ(logLines(), lines({"/a%7Cb%0Ac%25%FF.txt|CREATE|"}));
}

TEST_F(DriverTest, NamesComeFromTheCacheOrNotAtAll) {
    DriverLimits limits;
    limits.maxNameBytes = 16;
    start({"/"}, {"/excluded"}, limits);
    FileObject f, g, h;
    // A paging write of a file whose name was never looked up is not logged; once cached it is.
    Irp paging = write(0, 1);
    paging.flags = IRP_PAGING_IO;
    request(&f, "/f", paging, done(1));
    request(&f, "/f", write(100, 1), done(1));
    request(&f, "/f", paging, done(1));
    // Nested requests and creates completing at dispatch level cannot have names.
    Irp nested = write(0, 1);
    nested.nested = true;
    request(&g, "/g", nested, done(1));
    {
        IrqlScope level(DISPATCH_LEVEL);
        request(&g, "/g", create(FILE_CREATE), done(FILE_CREATED));
    }
    // A name too long to keep whole is never logged cut: the change is lost, and said so.
    request(&h, "/a-name-longer-than-16", create(FILE_CREATE), done(FILE_CREATED));
    EXPECT_EQ(logLines(), lines({"/f|WRITE|00000000-00000064/00000001",
                                 "/f|WRITE|00000000-00000000/00000001"}));
    EXPECT_EQ(status(), std::make_pair(std::uint32_t{ZRD_ERROR_NAME_UNAVAILABLE},
                                       static_cast<std::uint32_t>(STATUS_NAME_TOO_LONG)));
}

TEST_F(DriverTest, AClosedFileObjectTakesItsNameAlong) {
    start();
    FileObject f;
    request(&f, "/old", write(0, 1), done(1));
    Irp close;
    close.major = IRP_MJ_CLOSE;
    request(&f, "/old", close, done(0));
    // The same address now stands for another file.
    request(&f, "/new", write(5, 1), done(1));
    EXPECT_EQ(logLines(), lines({"/old|WRITE|00000000-00000000/00000001",
                                 "/new|WRITE|00000000-00000005/00000001"}));
}

TEST_F(DriverTest, TheNameCacheIsEmptiedWholeBeforeItGrowsPastItsLimit) {
    DriverLimits limits;
    limits.purgeNamesAbove = 3;
    start({"/"}, {"/excluded"}, limits);
    FileObject files[4];
    for (int i = 0; i < 3; ++i)
        request(&files[i], "/f" + std::to_string(i), write(0, 1), done(1));
    EXPECT_EQ(ZRDNameCacheEntries(), 3);
    request(&files[3], "/f3", write(0, 1), done(1));
    EXPECT_EQ(ZRDNameCacheEntries(), 1);
    // A name that cannot get an entry leaves no line.
    ZRDFailNextNameAllocations(1);
    FileObject g;
    request(&g, "/g", write(0, 1), done(1));
    EXPECT_EQ(
        logLines(),
        lines({"/f0|WRITE|00000000-00000000/00000001", "/f1|WRITE|00000000-00000000/00000001",
               "/f2|WRITE|00000000-00000000/00000001", "/f3|WRITE|00000000-00000000/00000001"}));
}

TEST_F(DriverTest, ThePendingLimitUsesTheSpareThenLosesChangesAndSaysSo) {
    DriverLimits limits;
    limits.maxPendingRecords = 3;
    limits.wakeWriterAt = 1000;
    limits.writerPeriod = std::chrono::hours(1);
    start({"/"}, {"/excluded"}, limits);
    // The STARTUP line holds one record; two more fit, the spare takes the fourth.
    FileObject files[4];
    for (int i = 0; i < 4; ++i)
        request(&files[i], "/f" + std::to_string(i), create(FILE_CREATE), done(FILE_CREATED));
    EXPECT_EQ(logLines(), lines({"/f0|CREATE|", "/f1|CREATE|", "/f2|CREATE|"}));
    EXPECT_EQ(status(), std::make_pair(std::uint32_t{ZRD_ERROR_LOST_CHANGES}, kStatusLostChanges));
    EXPECT_EQ(ZRDPendingRecords(), 0);
    // Memory that runs out takes the spare first, then loses the change with error 6.
    ZRDFailNextRecordAllocations(2);
    FileObject more[2];
    request(&more[0], "/m0", create(FILE_CREATE), done(FILE_CREATED));
    request(&more[1], "/m1", create(FILE_CREATE), done(FILE_CREATED));
    EXPECT_EQ(logLines(), lines({"/f0|CREATE|", "/f1|CREATE|", "/f2|CREATE|", "/m0|CREATE|"}));
    EXPECT_EQ(status().first, std::uint32_t{ZRD_ERROR_RECORD_MEMORY});
}

// A write of the log that fails loses the line of the first record it held, as a write of each
// line alone would, and no other: the records behind it stay pending in their order and the next
// pass writes them whole. The failure is the service's error 1.
TEST_F(DriverTest, AFailedLogWriteLosesOneLineAndKeepsTheOthersPending) {
    start();
    EXPECT_EQ(logLines(), "");
    FileObject files[3];
    for (int i = 0; i < 3; ++i)
        request(&files[i], "/f" + std::to_string(i), create(FILE_CREATE), done(FILE_CREATED));
    platform::injectFault("WriteFile", 112);  // ERROR_DISK_FULL
    EXPECT_EQ(logLines(), "");
    EXPECT_EQ(ZRDPendingRecords(), 2);
    EXPECT_EQ(status().first, std::uint32_t{ZRD_ERROR_LOG_FILE});
    platform::clearInjectedFaults();
    EXPECT_EQ(logLines(), lines({"/f1|CREATE|", "/f2|CREATE|"}));
    EXPECT_EQ(ZRDPendingRecords(), 0);
}

TEST_F(DriverTest, ShutdownWritesTheLastErrorAndClosesTheControlDevice) {
    start();
    FileObject f;
    request(&f, "/f", create(FILE_CREATE), done(FILE_CREATED));
    ZRDSetError(ZRD_ERROR_MOUNT_FILTER, ntStatus(0xC000009A));
    Irp shutdown;
    shutdown.major = IRP_MJ_SHUTDOWN;
    ZRDPassThrough(m_volume, shutdown);
    EXPECT_EQ(testing_support::readWhole(m_log),
              wide(std::to_string(kTime) + "|STARTUP|ZRD|00000000|00000000\n") +
                  lines({"/f|CREATE|"}) +
                  wide(std::to_string(kTime) + "|SHUTDOWN|ZRD|00000003|c000009a\n"));
    EXPECT_EQ(ZRDCreate(), STATUS_DEVICE_ALREADY_ATTACHED);
}

TEST_F(DriverTest, ADetachedVolumeRecordsNothingAndCanComeBack) {
    start();
    FileObject f;
    ZRDDetachVolume(m_volume);
    request(&f, "/gone", create(FILE_CREATE), done(FILE_CREATED));
    EXPECT_EQ(ZRDAttachVolume("/vol", &m_fs) == nullptr, false);
    EXPECT_EQ(ZRDAttachVolume("/vol", &m_fs), nullptr);  // never twice
    EXPECT_EQ(logLines(), "");
}

}  // namespace
}  // namespace zrdfilter

/*
 * Compares the dump with its exact expected text and checks how the file is replaced. The first
 * test formats writers from a fixture document plus one built by hand, without a requester or a
 * thread; the second runs the whole dump against a temporary data folder.
 */
#include "service/snapshot/vss_info.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <wx/init.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/snapshot/writer_document.h"

namespace {

// Binary mode keeps CR LF as it is in the file.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(VssInfo, DumpsEveryWriterWithItsComponentsFilesAndRestoreMethod) {
    WriterSet writers;
    ASSERT_TRUE(LoadWriterDocument(writers,
                                   ReadFile(std::string(SNAPSHOT_TESTDATA) + "/files_writer.xml")));
    WriterRecord bare;
    bare.name = "Bare";
    bare.writerId = "542da469-d3e1-473c-9f4f-7847f01fc64f";
    // One past the last method name is 8, so 9 has no name and must appear as "[9]". The
    // participation is left at its default, which prints as the first name of its table.
    bare.restoreMethod = 9;
    writers.push_back(bare);
    // One comparison of the whole text, so order, indentation, line ends and the absence of extra
    // lines all count.
    EXPECT_EQ(FormatVssInfo(writers),
              "Writer: Ledger & Journal Writer\r\n"
              " Writer ID: {4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f}\r\n"
              " Exclude file: /srv/ledger/tmp/*\r\n"
              "  Recursive\r\n"
              " Component: Main\r\n"
              "  Caption: Main ledger\r\n"
              "  Logical path: Ledger\r\n"
              "  Selectable: 1\r\n"
              "   Database: /srv/ledger/*.edb\r\n"
              "    Recursive\r\n"
              "   Log: /srv/ledger/logs/*.log\r\n"
              "    Alternate location: /srv/ledger/logcopy\r\n"
              " Component: Settings\r\n"
              "  Caption: \r\n"
              "  Logical path: Ledger/Main\r\n"
              "  Selectable: 0\r\n"
              "   File: /srv/ledger/conf/ledger.conf\r\n"
              " Restore method: VSS_RME_RESTORE_IF_CAN_REPLACE\r\n"
              "  Writer participation: VSS_WRE_ALWAYS\r\n"
              "  Service to stop: ledgerd\r\n"
              "  Alternate mappings:\r\n"
              "   /srv/ledger/*.edb\r\n"
              "   Alternate location: /srv/ledger-restored\r\n"
              "   Recursive\r\n"
              // A writer with nothing else: its name, id, method and participation only.
              "Writer: Bare\r\n"
              " Writer ID: {542da469-d3e1-473c-9f4f-7847f01fc64f}\r\n"
              " Restore method: [9]\r\n"
              "  Writer participation: VSS_WRE_UNDEFINED\r\n");
}

TEST(VssInfo, TheDumpReplacesAnEarlierFileWhole) {
    wxInitializer toolkit;  // the dump runs on a toolkit thread of its own
    TempDataRoot root;
    const std::filesystem::path file = DataFilePath("vssinfo.txt");
    std::filesystem::create_directories(file.parent_path());
    // The stream is closed at the end of the statement, so the old text is on disk before the dump
    // starts. Were it not removed, it would show up in the last check, as the new dump is empty.
    std::ofstream(file) << "an earlier, longer dump of writers that are gone\r\n";
    // A value the dump can't produce here, so that an empty text shows it was really assigned.
    std::string text = "unset";
    ASSERT_TRUE(RunVssInfoDump(&text));
    // No writers on this system: an empty dump, and nothing of the earlier file left.
    EXPECT_EQ(text, "");
    EXPECT_EQ(ReadFile(file), "");
}

}  // namespace

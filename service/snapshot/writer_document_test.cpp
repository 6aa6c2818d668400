/*
 * Tests the document reader from both sides: a fixture file whose fields must all arrive in the
 * record, and a table of short documents that must be accepted or refused. The table builds its
 * XML inline, so each case differs from the minimal accepted writer in a visible way. Only the
 * verdict is compared; the reason is printed when a case fails.
 */
#include "service/snapshot/writer_document.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Read in binary mode so the bytes reach the parser unchanged. A missing file gives an empty
// string, which ParseWriterDocument refuses, so the test stops at its first assertion.
std::string Fixture(const char* name) {
    std::ifstream in(std::string(SNAPSHOT_TESTDATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WriterDocument, ReadsEveryFieldOfASavedWriter) {
    WriterRecord w;
    wxString why;
    ASSERT_TRUE(ParseWriterDocument(Fixture("files_writer.xml"), w, why)) << why;
    EXPECT_EQ(w.writerId, "4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f");
    EXPECT_EQ(w.instanceId, "0f7a8e2c-1b3d-4e5f-9a6b-7c8d9e0f1a2b");
    // A bare ampersand would be refused, so this value also shows that a reference was decoded.
    EXPECT_EQ(w.name, "Ledger & Journal Writer");
    EXPECT_EQ(w.usage, 3);
    EXPECT_EQ(w.source, 1);
    ASSERT_EQ(w.excludeFiles.size(), 1u);
    EXPECT_EQ(w.excludeFiles[0].path, "/srv/ledger/tmp");
    EXPECT_TRUE(w.excludeFiles[0].recursive);
    ASSERT_EQ(w.components.size(), 2u);
    const WriterComponent& main = w.components[0];
    EXPECT_EQ(main.type, kComponentDatabase);
    EXPECT_EQ(main.name, "Main");
    EXPECT_TRUE(main.selectable);
    EXPECT_TRUE(main.notifyOnBackupComplete);
    ASSERT_EQ(main.databases.size(), 1u);
    EXPECT_EQ(main.databases[0].fileSpecification, "*.edb");
    ASSERT_EQ(main.logs.size(), 1u);
    EXPECT_EQ(main.logs[0].alternateLocation, "/srv/ledger/logcopy");
    EXPECT_FALSE(main.logs[0].recursive);
    const WriterComponent& settings = w.components[1];
    EXPECT_EQ(settings.type, kComponentFileGroup);
    EXPECT_EQ(settings.logicalPath, "Ledger/Main");  // read with the separator of this system
    ASSERT_EQ(settings.files.size(), 1u);
    // IsBelow compares logical paths and not names: the path of component 0 must be a leading part
    // of "Ledger/Main". The backslash replacement in the parser matters here, because only "/"
    // counts as a separator.
    EXPECT_TRUE(IsBelow(w, 0, 1));
    EXPECT_EQ(w.restoreMethod, kRestoreIfCanReplace);
    EXPECT_EQ(w.serviceName, "ledgerd");
    EXPECT_EQ(w.writerRestore, kWriterRestoreAlways);
    EXPECT_FALSE(w.rebootRequired);
    ASSERT_EQ(w.alternateMappings.size(), 1u);
    EXPECT_EQ(w.alternateMappings[0].alternateLocation, "/srv/ledger-restored");
}

TEST(WriterDocument, RefusesWhatCouldReachOutsideTheTextOrNamesNoWriter) {
    // Left open after the attribute, so that a case can add further attributes or close the tag
    // itself.
    const std::string id = R"(<IDENTIFICATION writerId="4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f")";
    // The last cases mark the border for components: a FILE_GROUP without componentName is counted
    // but not kept, which refuses the document, while an empty BACKUP_LOCATIONS counts nothing and
    // passes. 0x110000 is the first value above the Unicode range.
    const struct {
        const char* what;
        std::string xml;
        bool accepted;
    } cases[] = {
        {"minimal writer", "<WRITER_METADATA>" + id + "/></WRITER_METADATA>", true},
        {"DTD with an external entity",
         "<!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/shadow\">]><WRITER_METADATA>" + id +
             " friendlyName=\"&x;\"/></WRITER_METADATA>",
         false},
        {"DOCTYPE with an external subset",
         "<!DOCTYPE WRITER_METADATA SYSTEM \"http://example.invalid/w.dtd\"><WRITER_METADATA>" +
             id + "/></WRITER_METADATA>",
         false},
        {"undeclared entity reference",
         "<WRITER_METADATA>" + id + " friendlyName=\"&x;\"/></WRITER_METADATA>", false},
        {"character reference outside Unicode",
         "<WRITER_METADATA>" + id + " friendlyName=\"&#x110000;\"/></WRITER_METADATA>", false},
        {"no identity", "<WRITER_METADATA/>", false},
        {"writer id that is no GUID",
         R"(<WRITER_METADATA><IDENTIFICATION writerId="registry"/></WRITER_METADATA>)", false},
        {"other root", "<OTHER>" + id + "/></OTHER>", false},
        {"cut document", "<WRITER_METADATA>" + id + "/>", false},
        {"exclude files reported, none readable",
         "<WRITER_METADATA>" + id + "/><EXCLUDE_FILES filespec=\"*\"/></WRITER_METADATA>", false},
        {"components reported, none readable",
         "<WRITER_METADATA>" + id +
             "/><BACKUP_LOCATIONS><FILE_GROUP logicalPath=\"a\"/></BACKUP_LOCATIONS>"
             "</WRITER_METADATA>",
         false},
        {"no components at all is a writer still",
         "<WRITER_METADATA>" + id + "/><BACKUP_LOCATIONS/></WRITER_METADATA>", true},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing case. The record and
    // reason are new for each.
    for (const auto& c : cases) {
        WriterRecord w;
        wxString why;
        EXPECT_EQ(ParseWriterDocument(c.xml, w, why), c.accepted) << c.what << ": " << why;
    }
    WriterRecord w;
    wxString why;
    // One byte over the limit; a document of exactly the limit would still go on to the parser.
    EXPECT_FALSE(ParseWriterDocument(std::string(kMaxWriterDocumentBytes + 1, ' '), w, why));
}

}  // namespace

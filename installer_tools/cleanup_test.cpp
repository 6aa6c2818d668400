/*
 * Runs the installer's clean-up actions against planted files, registry values and session
 * properties, then checks the result codes, the log and what is left behind. The fixture's
 * session_ plays the installer: it hands properties to an action, answers its questions and
 * records what is logged, asked and scheduled. It carries state from one run() to the next, so the
 * tests reset the parts they depend on before another action runs. Removal of temporary folders
 * takes two steps: one action reads the registry and schedules, and the later ones get their
 * folders only through CustomActionData.
 */
#include <filesystem>

#include "installer_tools/setup_fixture.h"
#include "platform/registry.h"

namespace brelloc::setup {
namespace {

namespace fs = std::filesystem;
using testing_support::readWhole;
using testing_support::writeWhole;

class CleanupTest : public SetupTest {
protected:
    // Plants the strings in the REG_MULTI_SZ layout, a NUL after each string and one more to end
    // the list: {"A", "B"} becomes A NUL B NUL NUL.
    static void setMulti(const std::string& key, const std::string& name,
                         const std::vector<std::string>& strings) {
        std::string data;
        for (const auto& string : strings)
            data += string + '\0';
        plantValue(HKEY_LOCAL_MACHINE, key, name, platform::REG_MULTI_SZ, data + '\0');
    }
    // Cuts off the "7:" that marks REG_MULTI_SZ data. A value of another type keeps its prefix, so
    // an action that changed the type fails the caller's comparison.
    static std::string readValue(const std::string& key, const std::string& name) {
        const std::string value = registryValue(HKEY_LOCAL_MACHINE, key, name);
        return value.compare(0, 2, "7:") == 0 ? value.substr(2) : value;
    }
};

TEST_F(CleanupTest, ConfigurationAndDataGoAtPurgeButTheCopiesAskedFor) {
    // Copies are kept only if the question is both asked ("#1") and answered with IDYES. The "#0"
    // case sets IDYES too, to show that an answer to a question never asked has no effect.
    struct Case {
        const char* what;
        std::string ask;
        int answer;
        bool asked, kept;
    } cases[] = {
        {"asked, answered no", "#1", platform::IDNO, true, false},
        {"asked, nobody answered", "#1", 0, true, false},
        {"not asked", "#0", platform::IDYES, false, false},
        {"asked, answered yes", "#1", platform::IDYES, true, true},
    };
    const fs::path config = platform::serviceConfigDir();
    const fs::path data = platform::serviceDataDir();
    const fs::path elsewhere = root_ / "elsewhere";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(elsewhere);
        writeWhole(elsewhere / "keep.txt", "not the service's");
        fs::create_directories(config / "sub");
        fs::create_directories(data / "logs");
        fs::create_directories(data / "backup");
        writeWhole(config / "conf.dat", "settings");
        writeWhole(config / "sub" / "inner.txt", "inner");
        writeWhole(data / "state.dat", "state");
        writeWhole(data / "logs" / "service.log", "log");
        writeWhole(data / "filter_raw.log", "raw");
        writeWhole(data / "backup" / "old.dat", "an earlier copy");
        // The link leads out of the data folder, so a deletion that followed it would take
        // keep.txt along. Creating it throws if the link already exists, so each case must leave
        // the data folder gone for the next.
        fs::create_directory_symlink(elsewhere, data / "link");
        session_.questions.clear();
        session_.answer = c.answer;
        session_.properties = {{"CustomActionData", c.ask + "|/usr/lib/none||Keep copies?"}};
        EXPECT_EQ(run(ProcessConfigData), kActionSucceeded);
        EXPECT_EQ(session_.questions,
                  c.asked ? std::vector<std::string>{"Keep copies?"} : std::vector<std::string>{});
        // The 4 stands for config, config/backup, data and data/backup, which are all still there
        // when copies are kept. Without copies the count is 0 and both trees must be gone.
        EXPECT_EQ(processPendingDeletions(), c.kept ? 4u : 0u);  // backup folders and parents
        EXPECT_EQ(readWhole(elsewhere / "keep.txt"), "not the service's");
        EXPECT_FALSE(fs::exists(pendingDeletionList()));
        if (!c.kept) {
            EXPECT_FALSE(fs::exists(config));
            EXPECT_FALSE(fs::exists(data));
            continue;
        }
        EXPECT_EQ(testing_support::folderEntries(config), std::vector<std::string>{"backup"});
        EXPECT_EQ(testing_support::folderEntries(data), std::vector<std::string>{"backup"});
        EXPECT_EQ(readWhole(config / "backup" / "conf.dat"), "settings");
        EXPECT_EQ(readWhole(config / "backup" / "sub" / "inner.txt"), "inner");
        EXPECT_EQ(readWhole(data / "backup" / "logs" / "service.log"), "log");
        // An earlier backup folder is merged with the new copies, not nested or replaced: old.dat
        // keeps its place directly under data/backup.
        EXPECT_EQ(readWhole(data / "backup" / "old.dat"), "an earlier copy");
        EXPECT_TRUE(fs::is_symlink(data / "backup" / "link"));
        fs::remove_all(config);
        fs::remove_all(data);
    }
}

TEST_F(CleanupTest, ConfigurationDataNeedsItsFields) {
    // The property is set but has no '|' to part it into fields, and the action reports it as
    // missing. Comparing the whole log also shows that no other line is written.
    session_.properties = {{"CustomActionData", std::string(1024, 'x')}};
    EXPECT_EQ(run(ProcessConfigData), kActionFailed);
    EXPECT_EQ(session_.log,
              std::vector<std::string>{"ProcessConfigData: Missing CustomActionData"});
}

TEST_F(CleanupTest, TheStaleDriverReferenceGoesAndNothingElse) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + code_ + "Filter\\DriverInfo";
    // Built by count, because a "\0" literal converted to a string would be empty and the
    // separators would vanish from the expected values.
    const std::string m = std::string(1, '\0');
    // One exact match is removed per run. A, Unknown Driver Store, B becomes A, B with the closing
    // NUL intact; of two equal entries one stays; the lower-case spelling does not match and is
    // left alone.
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::string after;
    } cases[] = {
        {"in the middle", {"A", "Unknown Driver Store", "B"}, "A" + m + "B" + m + m},
        {"twice: the first goes",
         {"Unknown Driver Store", "Unknown Driver Store"},
         "Unknown Driver Store" + m + m},
        {"absent", {"A", "unknown driver store"}, "A" + m + "unknown driver store" + m + m},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setMulti(key, "RefCount", c.before);
        session_.properties = {{"CustomActionData", code_}};
        EXPECT_EQ(run(ClearInnoSetupDriverRef), kActionSucceeded);
        EXPECT_EQ(readValue(key, "RefCount"), c.after);
    }
    // No key was planted for "otherFilter", so opening it fails with 2, the code for a file not
    // found, and here that fails the action.
    session_.properties = {{"CustomActionData", "other"}};
    EXPECT_EQ(run(ClearInnoSetupDriverRef), kActionFailed);
    EXPECT_TRUE(session_.logged(
        "ClearInnoSetupDriverRef: Failed to open HKLM\\SYSTEM\\CurrentControlSet\\Services\\"
        "otherFilter\\DriverInfo: 2"));
}

TEST_F(CleanupTest, TemporaryFoldersGoThroughTheDeferredPair) {
    const fs::path a = root_ / "tmp-a";
    const fs::path b = root_ / std::string(120, 'b') / std::string(120, 'c');  // beyond a buffer
    const fs::path full = root_ / "tmp-full";
    for (const auto& folder : {a, b, full})
        fs::create_directories(folder);
    writeWhole(full / "file", "x");
    setMulti("SOFTWARE\\" + code_ + "\\state", "createdtempdirs",
             {a.string(), b.string(), full.string()});
    // Each path ends in '|', the last one too. The same text is expected in the log and as the
    // data of both scheduled actions.
    const std::string list = a.string() + "|" + b.string() + "|" + full.string() + "|";
    session_.properties = {{"REGPATH", code_}};
    EXPECT_EQ(run(SchedRemoveTempDirectories), kActionSucceeded);
    EXPECT_TRUE(session_.logged("SchedRemoveTempDirectories: " + list));
    // The rollback action has to be scheduled first: Windows Installer undoes only what was set up
    // before the step that fails.
    const std::vector<std::pair<std::string, std::string>> scheduled = {
        {"RollbackRemoveTempDirectories", list}, {"ExecRemoveTempDirectories", list}};
    EXPECT_EQ(session_.scheduled, scheduled);

    // From here the test does the installer's part and hands the scheduled list to the deferred
    // actions itself.
    session_.properties = {{"CustomActionData", list}};
    EXPECT_EQ(run(RemoveTempDirectories), kActionSucceeded);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    // Only the folder named in the list goes, not the parent that was created along with it. The
    // folder holding a file stays as well, and the action still succeeds.
    EXPECT_TRUE(fs::exists(b.parent_path()));
    EXPECT_TRUE(fs::exists(full / "file"));
    // Rollback creates the removed folders again and accepts that tmp-full is still there.
    EXPECT_EQ(run(RollbackRemoveTempDirectories), kActionSucceeded);
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_TRUE(fs::is_directory(b));

    // A scheduling the installer refuses ends the scheduling there.
    session_.scheduled.clear();
    session_.actionResult = platform::ERROR_FUNCTION_NOT_CALLED;
    session_.properties = {{"REGPATH", code_}};
    EXPECT_EQ(run(SchedRemoveTempDirectories), kActionSucceeded);
    // The single entry is the refused rollback action. Its removal counterpart is not tried, so no
    // removal is scheduled without a way back, yet the action reports success.
    EXPECT_EQ(session_.scheduled.size(), 1u);
    EXPECT_TRUE(session_.logged(
        "SchedRemoveTempDirectories: Failed to schedule RollbackRemoveTempDirectories: 1626"));
}

TEST_F(CleanupTest, TemporaryFolderActionsWithoutTheirData) {
    // Absent data fails an action, and an empty CustomActionData counts as absent. A state key
    // that does not exist is no failure, since there is then no list of folders to remove.
    struct Case {
        CustomAction action;
        std::map<std::string, std::string> properties;
        DWORD result;
        const char* logged;
    } cases[] = {
        {SchedRemoveTempDirectories,
         {},
         kActionFailed,
         "SchedRemoveTempDirectories: REGPATH is not set"},
        {SchedRemoveTempDirectories,
         {{"REGPATH", "none"}},
         kActionSucceeded,
         "SchedRemoveTempDirectories: Couldn't open state key: 2"},
        {RemoveTempDirectories,
         {{"CustomActionData", ""}},
         kActionFailed,
         "RemoveTempDirectories: Missing CustomActionData"},
        {RollbackRemoveTempDirectories,
         {},
         kActionFailed,
         "RollbackRemoveTempDirectories: Missing CustomActionData"},
        {SetStartMenuAttributes,
         {},
         kActionFailed,
         "SetStartMenuAttributes: Missing CustomActionData"},
        {SetStartMenuAttributes,
         {{"CustomActionData", "/menu/"}},
         kActionSucceeded,
         "SetStartMenuAttributes: nothing to do for /menu/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Cleared for each case so that a line logged by an earlier one cannot satisfy the check.
        session_.log.clear();
        session_.properties = c.properties;
        EXPECT_EQ(run(c.action), c.result);
        EXPECT_TRUE(session_.logged(c.logged)) << ::testing::PrintToString(session_.log);
    }
}

TEST_F(CleanupTest, PropertiesAreFilledFromTheRegistryOnlyWhenEmpty) {
    // PROXY and SUBDOMAIN have values and keep them. PROXYTYPE is unset and takes PROXYTYPEREG.
    // The 260 characters of PROXYUSER are treated as no value, so "alice" replaces them.
    // FORCEDLANG has no source here and stays empty.
    session_.properties = {{"PROXY", "cmdline:8080"}, {"PROXYREG", "registry:3128"},
                           {"PROXYTYPEREG", "2"},     {"PROXYUSER", std::string(260, 'u')},
                           {"PROXYUSERREG", "alice"}, {"SUBDOMAIN", "own"}};
    EXPECT_EQ(run(SetProperties), kActionSucceeded);
    EXPECT_EQ(session_.property("PROXY"), "cmdline:8080");
    EXPECT_EQ(session_.property("PROXYTYPE"), "2");
    EXPECT_EQ(session_.property("PROXYUSER"), "alice");
    EXPECT_EQ(session_.property("SUBDOMAIN"), "own");
    EXPECT_EQ(session_.property("FORCEDLANG"), "");
}

}  // namespace
}  // namespace brelloc::setup

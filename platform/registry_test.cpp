#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/file.h"  // with the registry: one DELETE right serves both
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/wait.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv(kLocationRootVariable, m_root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv(kLocationRootVariable); }

    HKEY create(HKEY parent, const std::string& path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(parent, path, 0, 0, sam, &key, &disposition));
        return key;
    }

    testing_support::TempDir m_root;
};

TEST_F(RegistryTest, OnlyAKeyOpenedForAChangeChangesIt) {
    HKEY made = create(HKEY_LOCAL_MACHINE, "Software\\brelloc\\rights");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(made, "v", REG_SZ, "x"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(made, "w", REG_SZ, "y"));
    RegCloseKey(made);
    // DELETE is the standard right files name too (platform/file.h is included above).
    struct Case {
        REGSAM sam;
        const char* value;
        LONG result;
    } cases[] = {
        {KEY_READ, "v", ERROR_ACCESS_DENIED},
        {KEY_READ | DELETE, "v", ERROR_SUCCESS},
        {KEY_SET_VALUE, "w", ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\brelloc\\rights", 0, c.sam, &key));
        EXPECT_EQ(c.result, RegDeleteValue(key, c.value)) << c.sam;
        RegCloseKey(key);
    }
}

TEST_F(RegistryTest, ValuesKeepTypeDataAndSpellingAndMatchWithoutCase) {
    HKEY key = create(HKEY_LOCAL_MACHINE, "Software\\brelloc\\state");
    struct Case {
        const char* name;
        DWORD type;
        std::string data;
    } cases[] = {
        {"Text", REG_SZ, "h\xc3\xa9llo"},
        {"Expand", REG_EXPAND_SZ, "%HOME%/x"},
        {"Number", REG_DWORD, std::string("\x2a\0\0\0", 4)},
        {"Wide", REG_QWORD, std::string("\1\0\0\0\0\0\0\x80", 8)},
        {"Bytes", REG_BINARY, std::string("\0\1\2", 3)},
        {"List", REG_MULTI_SZ, std::string("a\0\0b\0\0", 6)},
    };
    for (const auto& c : cases)
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, c.name, c.type, c.data)) << c.name;
    // Rewriting under another spelling keeps the first spelling.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, "TEXT", REG_SZ, "again"));
    for (const auto& c : cases) {
        DWORD type = 0;
        std::string data;
        std::string lower = c.name;
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(key, lower, &type, &data)) << c.name;
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(std::string(c.name) == "Text" ? "again" : c.data, data) << c.name;
    }
    std::string name;
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValue(key, 0, &name, &type));
    EXPECT_EQ("Text", name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValue(key, 6, &name, &type));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueEx(key, "Bad", REG_DWORD, "123"));
    RegCloseKey(key);
}

TEST_F(RegistryTest, MissingKeysValuesAndDeletion) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\none", 0, KEY_READ, &key));
    HKEY parent = create(HKEY_LOCAL_MACHINE, "Software\\brelloc");
    HKEY child = create(parent, "Child\\Grand");
    DWORD type = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(child, "nothing", &type, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValue(child, "nothing"));
    // A key with sub-keys stays; the leaf goes, and its open handle then reports the loss.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(parent, "child"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(parent, "CHILD\\grand"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueEx(child, "x", REG_SZ, "y"));
    // The calls that name a key below a handle: a deleted handle's own key is gone, a missing
    // sub-key is not found, and a handle's own key is never deleted as a leaf.
    const std::pair<LONG, LONG> named[] = {
        {RegDeleteKey(child, ""), ERROR_ACCESS_DENIED},
        {RegDeleteKey(parent, "none"), ERROR_FILE_NOT_FOUND},
        {RegDeleteTree(child, ""), ERROR_KEY_DELETED},
        {RegDeleteTree(parent, "none\\deeper"), ERROR_FILE_NOT_FOUND},
        {RegCopyTree(child, "", parent), ERROR_KEY_DELETED},
        {RegCopyTree(parent, "none", parent), ERROR_FILE_NOT_FOUND},
    };
    for (std::size_t i = 0; i < std::size(named); ++i) {
        EXPECT_EQ(named[i].second, named[i].first) << "case " << i;
    }
    std::string name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyEx(parent, 0, &name));
    EXPECT_EQ("Child", name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyEx(parent, 1, &name));
    RegCloseKey(child);
    RegCloseKey(parent);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(child));
}

TEST_F(RegistryTest, ReadAccessRefusesWrites) {
    HKEY key = create(HKEY_LOCAL_MACHINE, "Software\\brelloc");
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\brelloc", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueEx(key, "x", REG_SZ, "y"));
    RegCloseKey(key);
}

TEST_F(RegistryTest, UserHivesBelongToTheirUsersAndAreListed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act for another user";
    const uid_t other = 4242;
    const uid_t victim = 4343;
    // Homes as the system makes them: the user's own, below folders all may pass.
    ASSERT_EQ(0, ::chmod(m_root.path().c_str(), 0755));
    for (uid_t uid : {other, victim}) {
        auto home = m_root / ("home/" + std::to_string(uid));
        std::filesystem::create_directories(home);
        ASSERT_EQ(0, ::chown(home.c_str(), uid, uid));
    }
    HKEY key = create(HKEY_USERS, std::to_string(other) + "\\Software\\brelloc\\state");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, "flag", REG_DWORD, std::string("\1\0\0\0", 4)));
    RegCloseKey(key);
    auto folder = userConfigDir(other);
    struct stat st {};
    ASSERT_EQ(0, ::stat((folder / "registry.db").c_str(), &st));
    EXPECT_EQ(other, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(other, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 0777);
    std::string name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyEx(HKEY_USERS, 0, &name));
    EXPECT_EQ("4242", name);

    // A hive that is a link to someone else's file is refused, never followed.
    auto victimFolder = userConfigDir(victim);
    std::filesystem::create_directories(victimFolder);
    ASSERT_EQ(0, ::chown(victimFolder.c_str(), victim, victim));
    std::filesystem::create_symlink(folder / "registry.db", victimFolder / "registry.db");
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyEx(HKEY_USERS, std::to_string(victim) + "\\Software",
                                                  0, 0, KEY_ALL_ACCESS, &key, nullptr));
}

TEST_F(RegistryTest, NotificationFiresOnceForTheWatchedKindAndScope) {
    HKEY root = create(HKEY_LOCAL_MACHINE, "Software\\brelloc");
    HKEY watched = create(root, "options");
    HKEY writer = create(root, "options\\deep");
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    // Values of a sub-key do not touch a non-recursive watch; they do touch a subtree watch.
    ASSERT_EQ(ERROR_SUCCESS,
              RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(writer, "v", REG_SZ, "1"));
    RegRefreshNotifications(watched);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(watched, "v", REG_SZ, "1"));
    RegRefreshNotifications(watched);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));

    ASSERT_EQ(ERROR_SUCCESS,
              RegNotifyChangeKeyValue(watched, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(writer, "v", REG_SZ, "2"));
    // The watcher thread signals without anyone asking.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));

    // A name watch ignores values and sees a new sub-key.
    ASSERT_EQ(ERROR_SUCCESS,
              RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(watched, "v", REG_SZ, "3"));
    RegRefreshNotifications(watched);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    HKEY added = create(watched, "added");
    RegRefreshNotifications(watched);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));

    HKEY readOnly = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(root, "options", 0, KEY_QUERY_VALUE, &readOnly));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegNotifyChangeKeyValue(readOnly, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE));
    for (HKEY key : {readOnly, added, writer, watched, root})
        RegCloseKey(key);
    CloseHandle(event);
}

// Another process's writer, reduced to what the watchers see of it: the change counter in the
// shared mapping beside the hive, bumped and woken.
class SequenceWriter {
public:
    explicit SequenceWriter(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return;
        void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map != MAP_FAILED)
            m_sequence = static_cast<std::atomic<std::uint32_t>*>(map);
    }
    ~SequenceWriter() {
        if (m_sequence)
            ::munmap(m_sequence, 4096);
    }
    bool mapped() const { return m_sequence != nullptr; }
    void announce() {
        m_sequence->fetch_add(1);
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(m_sequence), FUTEX_WAKE, INT32_MAX,
                  nullptr, nullptr, 0);
    }

private:
    std::atomic<std::uint32_t>* m_sequence = nullptr;
};

// Each round opens the hive (starting its watcher), wakes the watcher with a change announced
// by another writer and closes the hive at a different point of the watcher's work. A stop that
// landed between the watcher's last look and its sleep used to be lost, leaving the close
// waiting for a change that never came (a hang, ended by CTest's time limit).
TEST_F(RegistryTest, ClosingAHiveWhileItsWatcherWorksReturns) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\brelloc\\watched"));
    SequenceWriter writer(serviceConfigDir() / "registry.seq");
    ASSERT_TRUE(writer.mapped());
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (int round = 0; round < 600; ++round) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\brelloc\\watched", 0,
                                              KEY_READ, &key));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
        writer.announce();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 97);
        while (std::chrono::steady_clock::now() < until) {
        }
        RegCloseKey(key);
    }
    CloseHandle(event);
}

// A static object made before the registry's first use closes its key in its destructor at
// exit, as the settings sections of a program that calls exit() do. Run in a process of its
// own, so that nothing of the registry exists before the holder.
TEST_F(RegistryTest, AKeyClosedByAStaticObjectAtExitFindsTheRegistryStillThere) {
    static const char* const kChild = "BRELLOC_REGISTRY_EXIT_CHILD";
    if (::getenv(kChild) != nullptr) {
        struct Holder {
            HKEY key = nullptr;
            ~Holder() {
                if (key != nullptr && RegCloseKey(key) != ERROR_SUCCESS)
                    std::_Exit(3);
            }
        };
        static Holder holder;
        holder.key = create(HKEY_LOCAL_MACHINE, "Software\\brelloc\\exit");
        const int code = holder.key != nullptr ? 0 : 2;
        std::error_code ignored;
        std::filesystem::remove_all(m_root.path(), ignored);  // exit skips the fixture's end
        std::exit(code);
    }
    ::setenv(kChild, "1", 1);
    testing_support::SpawnOptions options;
    options.output = testing_support::Redirection::file(m_root / "out");
    options.error = testing_support::Redirection::sameAsOutput();
    const pid_t child = testing_support::spawnProcess(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=RegistryTest.AKeyClosedByAStaticObjectAtExitFindsTheRegistryStillThere"},
        options);
    ::unsetenv(kChild);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << testing_support::readWhole(m_root / "out");
}

// The live machine hive copied aside, as a restore stages one, with a tree in each.
class HiveFileTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        setTree(HKEY_LOCAL_MACHINE, "live");
        m_copy = m_root / "staging" / "hive.tmp";
        std::filesystem::create_directories(m_copy.parent_path());
        std::filesystem::copy_file(serviceConfigDir() / "registry.db", m_copy);
        setTree(HKEY_LOCAL_MACHINE, "changed");  // the live hive moves on; the copy does not
    }

    void setTree(HKEY root, const std::string& text) {
        HKEY key = create(root, "SYSTEM\\Tree\\Sub\\Leaf");
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, "Text", REG_SZ, text));
        RegCloseKey(key);
        key = create(root, "SYSTEM\\Tree");
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, "Top", REG_SZ, text));
        RegCloseKey(key);
    }

    static std::string text(HKEY root, const std::string& path, const std::string& name) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return "<no key>";
        std::string data = "<no value>";
        RegQueryValueEx(key, name, nullptr, &data);
        RegCloseKey(key);
        return data;
    }

    std::filesystem::path m_copy;
};

TEST_F(HiveFileTest, ACopiedHiveOpensByItsFileApartFromTheLiveOne) {
    HKEY copy = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegLoadAppKey(m_copy.string(), &copy, KEY_ALL_ACCESS));
    EXPECT_EQ("live", text(copy, "SYSTEM\\Tree\\Sub\\Leaf", "Text"));
    HKEY key = create(copy, "SYSTEM\\Tree");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(key, "Top", REG_SZ, "in the copy"));
    RegCloseKey(copy);  // the sub-key keeps the file open
    EXPECT_EQ("in the copy", text(key, "", "Top"));
    RegCloseKey(key);
    EXPECT_EQ("changed", text(HKEY_LOCAL_MACHINE, "SYSTEM\\Tree", "Top"));
    // No change-counting file is made beside a hive opened by its file.
    EXPECT_FALSE(std::filesystem::exists(m_copy.parent_path() / "registry.seq"));
}

TEST_F(HiveFileTest, WhatIsNoHiveOfTheCallersIsRefusedAndLeftAsItIs) {
    const auto folder = m_copy.parent_path();
    testing_support::writeWhole(folder / "text", "not a database");
    std::filesystem::create_symlink(m_copy, folder / "link");
    std::filesystem::create_directory(folder / "dir");
    // Another program's database: no tables are added to it.
    auto tablesOf = [](const std::filesystem::path& file, const char* sql) {
        sqlite3* db = nullptr;
        std::string names;
        if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
            sqlite3_exec(
                db, sql,
                [](void* out, int, char** row, char**) {
                    *static_cast<std::string*>(out) += std::string(row[0]) + ";";
                    return 0;
                },
                &names, nullptr);
        }
        sqlite3_close(db);
        return names;
    };
    tablesOf(folder / "other.db", "CREATE TABLE t(x)");
    struct Case {
        std::string file;
        LONG result;
    } cases[] = {
        {(folder / "absent").string(), ERROR_FILE_NOT_FOUND},
        {"relative/hive.tmp", ERROR_INVALID_PARAMETER},
        {(folder / "link").string(), ERROR_ACCESS_DENIED},
        {(folder / "dir").string(), ERROR_ACCESS_DENIED},
        {(folder / "text").string(), ERROR_BADDB},
        {(folder / "other.db").string(), ERROR_BADDB},
    };
    for (const Case& c : cases) {
        HKEY key = nullptr;
        EXPECT_EQ(c.result, RegLoadAppKey(c.file, &key, KEY_ALL_ACCESS)) << c.file;
        EXPECT_EQ(nullptr, key) << c.file;
    }
    EXPECT_EQ("not a database", testing_support::readWhole(folder / "text"));
    EXPECT_EQ("t;", tablesOf(folder / "other.db", "SELECT name FROM sqlite_master"));
}

TEST_F(HiveFileTest, ATreeDeletedThenCopiedReplacesTheTargetAcrossHives) {
    HKEY copy = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegLoadAppKey(m_copy.string(), &copy, KEY_ALL_ACCESS));
    HKEY extra = create(copy, "SYSTEM\\Tree\\OnlyInCopy");
    RegCloseKey(extra);
    HKEY target = create(copy, "SYSTEM\\Tree");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(target, "Mine", REG_DWORD, std::string(4, '\1')));
    // A copy alone merges: the source's values win, the target's own stay.
    ASSERT_EQ(ERROR_SUCCESS, RegCopyTree(HKEY_LOCAL_MACHINE, "SYSTEM\\Tree", target));
    EXPECT_EQ("changed", text(copy, "SYSTEM\\Tree", "Top"));
    EXPECT_EQ("changed", text(copy, "SYSTEM\\Tree\\Sub\\Leaf", "Text"));
    EXPECT_NE("<no key>", text(copy, "SYSTEM\\Tree\\OnlyInCopy", ""));
    EXPECT_EQ(std::string(4, '\1'), text(copy, "SYSTEM\\Tree", "Mine"));
    RegCloseKey(target);
    // Deleted first, the target becomes the source's tree exactly.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTree(copy, "system\\TREE"));
    EXPECT_EQ("<no key>", text(copy, "SYSTEM\\Tree", "Top"));
    HKEY system = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(copy, "SYSTEM", 0, KEY_ALL_ACCESS, &system));
    target = create(system, "Tree");
    ASSERT_EQ(ERROR_SUCCESS, RegCopyTree(HKEY_LOCAL_MACHINE, "SYSTEM\\Tree", target));
    EXPECT_EQ("<no key>", text(copy, "SYSTEM\\Tree\\OnlyInCopy", ""));
    EXPECT_EQ("<no value>", text(copy, "SYSTEM\\Tree", "Mine"));
    EXPECT_EQ("changed", text(copy, "SYSTEM\\Tree\\Sub\\Leaf", "Text"));
    // Without a sub-key the key stays, emptied.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTree(target, ""));
    std::string name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyEx(target, 0, &name));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValue(target, 0, &name, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueEx(target, "still", REG_SZ, "there"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegCopyTree(HKEY_LOCAL_MACHINE, "SYSTEM\\None", target));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTree(copy, "SYSTEM\\None"));
    RegCloseKey(target);
    RegCloseKey(system);
    RegCloseKey(copy);
    // The live hive was only read.
    EXPECT_EQ("changed", text(HKEY_LOCAL_MACHINE, "SYSTEM\\Tree\\Sub\\Leaf", "Text"));
}

TEST(RegistryExpand, EnvironmentReferences) {
    ::setenv("BRELLOC_TEST_VAR", "value", 1);
    EXPECT_EQ("a value b", ExpandEnvironmentStrings("a %BRELLOC_TEST_VAR% b"));
    EXPECT_EQ("%NO_SUCH_VAR_X%value",
              ExpandEnvironmentStrings("%NO_SUCH_VAR_X%%BRELLOC_TEST_VAR%"));
    EXPECT_EQ("50% off", ExpandEnvironmentStrings("50% off"));
    ::unsetenv("BRELLOC_TEST_VAR");
}

}  // namespace
}  // namespace platform

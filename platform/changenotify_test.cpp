/*
 * Exercises change notifications on real temporary folders: which changes signal, how the signal
 * latches and is re-armed, and which requests are refused. Two of the tests run tables of cases,
 * each case with its own name in the trace. Waits of 0 ms read the state at once, so the checks
 * need no sleeps.
 */
#include "platform/changenotify.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/wait.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// inotify queues an event before the call that caused it returns: a wait of 0 ms right after
// tells whether the change counted.
TEST(ChangeNotification, SignalsForChangesOfTheFolderOwnFilesOnly) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool signals;
    } cases[] = {
        {"write to a file", [](const fs::path& d) { std::ofstream(d / "conf.dat") << "y"; }, true},
        {"new write time", [](const fs::path& d) { ::utimes((d / "conf.dat").c_str(), nullptr); },
         true},
        {"file renamed into place",
         [](const fs::path& d) {
             // This write goes unseen, as only the outer folder's own entries are watched; the
             // rename then arrives there as IN_MOVED_TO.
             std::ofstream(d / "sub" / "new") << "n";
             fs::rename(d / "sub" / "new", d / "conf.dat");
         },
         true},
        {"write in a subfolder",
         [](const fs::path& d) { std::ofstream(d / "sub" / "inner.dat") << "y"; }, false},
        {"new subfolder", [](const fs::path& d) { fs::create_directory(d / "sub2"); }, false},
        {"subfolder's mode", [](const fs::path& d) { ::chmod((d / "sub").c_str(), 0700); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        // The file and the subfolder are made before the watch, so their creation queues nothing,
        // which the first wait confirms.
        std::ofstream(dir / "conf.dat") << "x";
        fs::create_directory(dir / "sub");
        // This filter maps to IN_MODIFY, IN_MOVED_TO, IN_CLOSE_WRITE and IN_ATTRIB. A new
        // subfolder raises IN_CREATE, which is not asked for; a subfolder's mode change raises
        // IN_ATTRIB with IN_ISDIR, which the notification drops.
        const HANDLE note =
            FindFirstChangeNotificationW(dir.path().wstring().c_str(), FALSE,
                                         FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
        ASSERT_NE(INVALID_HANDLE_VALUE, note);
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(note, 0));
        c.change(dir.path());
        EXPECT_EQ(c.signals ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(note, 0));
        EXPECT_NE(0, FindCloseChangeNotification(note));
    }
}

TEST(ChangeNotification, StaysSignalledUntilRearmedAndSignalsAgain) {
    testing_support::TempDir dir;
    const HANDLE note = FindFirstChangeNotificationW(dir.path().wstring().c_str(), FALSE,
                                                     FILE_NOTIFY_CHANGE_LAST_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, note);
    std::ofstream(dir / "a") << "x";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(note, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(note, 0)) << "no wait consumes the signal";
    // The first wait has read all events of the first write, so after the re-arm nothing is left
    // and the next wait times out.
    ASSERT_NE(0, FindNextChangeNotification(note));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(note, 0));
    std::ofstream(dir / "a", std::ios::app) << "y";
    // The appended byte has queued its events before this wait starts, so INFINITE returns at
    // once.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(note, INFINITE));
    EXPECT_NE(0, FindCloseChangeNotification(note));
}

TEST(ChangeNotification, RefusesWhatItCannotWatch) {
    testing_support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    struct Case {
        const char* name;
        fs::path folder;
        BOOL subtree;
        DWORD error;
    } cases[] = {
        {"missing folder", dir / "missing", FALSE, ERROR_FILE_NOT_FOUND},
        {"a file", dir / "file", FALSE, ERROR_DIRECTORY},
        {"subtree", dir.path(), TRUE, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that an error left by an earlier case cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  FindFirstChangeNotificationW(c.folder.wstring().c_str(), c.subtree,
                                               FILE_NOTIFY_CHANGE_LAST_WRITE));
        EXPECT_EQ(c.error, GetLastError());
    }
    // A value that names no notification must be refused by the lookup, with the last error set
    // anew.
    SetLastError(0);
    EXPECT_EQ(0, FindNextChangeNotification(INVALID_HANDLE_VALUE));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
}  // namespace platform

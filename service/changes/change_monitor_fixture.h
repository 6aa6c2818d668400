// What the change-monitor tests share: a private settings and data root, a machine whose
// fixture disk ("disk-uuid", mounted at disk/) is a volume of its own, a default-exclusion tree
// the test controls, change logs written as the monitor writes them, and changes.dat read with
// the sqlite3 shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "service/changes/change_log_line.h"
#include "service/changes/filter_driver_client.h"
#include "service/changes/filter_log_updater.h"
#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/set_contents.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/scan_cache_merge.h"
#include "service/selection/volume_location.h"
#include "service/settings/settings_testing.h"

// The full paths the scan cache's merge hands a job whose one set selects `folder`.
inline std::set<std::string> MergedPaths(const wxString& folder) {
    BackupFilesystem selection(1);
    selection.SetFlags(folder, kSelMarked | kSelRecursive);
    std::vector<BackupSet> sets{BackupSet("{guid}", "set", {}, {}, selection, BackupFilesystem(1),
                                          selection, false, true, false, false, false, false, 1)};
    std::vector<BackupSet> exclusions;
    BackupFilesystem base(1);
    CandidateMap candidates;
    SetReferenceMap refs;
    SetContents cache;
    EXPECT_EQ(MergeChange(cache, candidates, refs, sets, exclusions, base), 0);
    std::set<std::string> seen;
    for (const auto& [path, candidate] : candidates)
        seen.insert(path.GetFullPath().utf8_string());
    return seen;
}

class ChangeMonitorTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        disk = m_root.path() / "disk";
        std::filesystem::create_directories(disk);
        std::filesystem::create_directories(DataFilePath("changes.dat").parent_path());
        std::vector<platform::MountEntry> mounts(2);
        mounts[0] = {1, 0, 8, 1, "/", "/", "ext4", "/dev/sda1"};
        mounts[1] = {2, 1, 8, 2, "/", disk.string(), "ext4", "/dev/sdb1"};
        VolumeLocationHelper::UpdateVolumeMapsFrom(mounts, [](const platform::MountEntry& m) {
            return VolumeLocationHelper::MountFacts{
                platform::DRIVE_FIXED, m.minor == 1 ? "root-uuid" : "disk-uuid", {}};
        });
        DefaultExclusionHolder().SetFactory([this] {
            auto* tree = new BackupFilesystem(1);
            for (const std::string& p : defaultExcluded)
                tree->SetFlags(wxString::FromUTF8((disk / p).string()), kSelMarked | kSelRecursive);
            return tree;
        });
        FileIdCache::Clear();
    }
    void TearDown() override {
        SetFilterDeviceOpener({});
        FileIdCache::Clear();
        DefaultExclusionHolder().SetFactory([] { return BuildDefaultExclusionFilesystem(false); });
        VolumeLocationHelper::UpdateVolumeMaps();
        SettingsTestRoot::TearDown();
    }

    // A change line as the monitor writes it, for a file of the fixture disk ("/docs/a.txt").
    std::string Change(long long time, const std::string& path, const std::string& op,
                       const std::string& param = "") const {
        return std::to_string(time) + "|" + EncodeLogName(disk.string()) + "|" +
               EncodeLogName(path) + "|" + op + "|" + param;
    }

public:
    // Writes UTF-8 lines as a UTF-16LE log, each ended by LF.
    static void WriteLogFile(const std::filesystem::path& path,
                             const std::vector<std::string>& lines, bool append = false) {
        std::string bytes;
        for (const std::string& line : lines) {
            for (char16_t c : Utf8ToUtf16(line + "\n")) {
                bytes += static_cast<char>(c & 0xFF);
                bytes += static_cast<char>(c >> 8);
            }
        }
        std::ofstream(path, append ? std::ios::binary | std::ios::app : std::ios::binary) << bytes;
    }
    // Rows of changes.dat: "device|filename|type|start|end" per operation, in insertion order.
    std::string Ops() const {
        return Sqlite3(DataFilePath("changes.dat"),
                       "SELECT device, filename, type, start, end FROM ops JOIN files ON "
                       "files.id = filename_id ORDER BY ops.rowid");
    }
    static void WriteLog(const std::filesystem::path& path, const std::vector<std::string>& lines) {
        WriteLogFile(path, lines);
    }
    static void WriteFile(const std::filesystem::path& path, std::size_t size) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    }
    // A reader of changes.dat holding its read lock while it lives, so that the writer's
    // commit waits the (shortened) busy time-out and fails.
    struct LockingReader {
        LockingReader() {
            SetStoreBusyTimeout(100);
            db.Open(wxString::FromUTF8(DataFilePath("changes.dat").string()));
            db.ExecuteUpdate("BEGIN");
            db.ExecuteScalar("SELECT count(*) FROM sqlite_master");
        }
        ~LockingReader() {
            db.ExecuteUpdate("ROLLBACK");
            db.Close();
            SetStoreBusyTimeout(kBusyTimeoutMs);
        }
        wxSQLite3Database db;
    };

    std::string Sql(const std::string& sql) const {
        return Sqlite3(DataFilePath("changes.dat"), sql);
    }
    wxString P(const std::string& relative) const {
        return wxString::FromUTF8((disk / relative).string());
    }

protected:
    std::filesystem::path disk;
    std::vector<std::string> defaultExcluded;
};

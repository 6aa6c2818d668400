// The backup tests' world: a private settings and data root, the account test service with this
// machine registered, a tree of real files and a configuration whose one backup set selects
// it. Default exclusions are only what a test lists. `BackupTest` has the account service only;
// `BackupWithStorageTest` also the storage service that the job's manifest check and upload
// reach.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <filesystem>
#include <fstream>
#include <type_traits>

#include "service/backup/backup_agent.h"
#include "service/connect/connect_test_fixture.h"
#include "service/connect/connector_fixture.h"
#include "service/db/state_database.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/volume_location.h"
#include "service/settings/wxregkey.h"
#include "testing/support/testing.h"

namespace backup_testing {

namespace fs = std::filesystem;

inline wxString W(const fs::path& p) {
    return wxString::FromUTF8(p.string());
}

inline void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

template <class Base>
class BackupTestOn : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        SetSelectionHooks({});
        VolumeLocationHelper::UpdateVolumeMaps();
        DefaultExclusionHolder().SetFactory([this] {
            auto* tree = new BackupFilesystem(1);
            for (const wxString& p : defaultExcluded)
                tree->SetFlags(p, kSelMarked | kSelRecursive);
            return tree;
        });
        tree = fs::weakly_canonical(this->m_root.path()) / "tree";
        fs::create_directories(tree);
        SetBackupJobServices({});
        OptionsSettings::Section()->SetString("snapshotprovider", "live");
    }
    void TearDown() override {
        SetBackupJobServices({});
        DefaultExclusionHolder().SetFactory([] { return BuildDefaultExclusionFilesystem(false); });
        SetSelectionHooks({});
        Base::TearDown();
    }

    // The account service knows the user and this machine (default encryption); `more`: further
    // members of its state.
    void StartAccount(const std::string& encryption = "0", const std::string& more = "") {
        const std::string state =
            R"("users": [{"user": "ann", "password": "pw"}], "machines": [{"id": "2a", )"
            R"("quota": 100, "encryption": ")" +
            encryption + R"("}])" + (more.empty() ? "" : ", " + more);
        if constexpr (std::is_base_of_v<connect_testing::ConnectorTest, Base>) {
            this->startServices(state);
        } else {
            this->start(state);
        }
        wxRegKey key(GetMachineRootKeyPath());
        ASSERT_TRUE(key.Create());
        wxMemoryBuffer bytes;
        bytes.AppendByte(static_cast<char>(0x2a));
        ASSERT_TRUE(key.SetValue("MachineId", bytes));
        StateSettings::SetPartnerId(-1);
        StateSettings::SetUsername("ann");
        UserInfoSettings::SetPassword("pw");
        ASSERT_TRUE(CheckStateDb());
    }

    // One selected set holding `folders`, and `exclusions` in a selected exclusion set.
    void SelectFolders(const std::vector<fs::path>& folders,
                       const std::vector<fs::path>& exclusions = {}) {
        ConfigurationStore store;
        BackupFilesystem paths(1);
        for (const fs::path& f : folders)
            paths.SetFlags(W(f), kSelMarked | kSelRecursive);
        store.sets->sets.clear();
        store.sets->sets.push_back(BackupSet("11111111-1111-1111-1111-111111111111", "Files", {},
                                             {}, paths, BackupFilesystem(1), paths, true, true,
                                             false, false, false, false, 1));
        if (!exclusions.empty()) {
            BackupFilesystem excluded(1);
            for (const fs::path& f : exclusions)
                excluded.SetFlags(W(f), kSelMarked | kSelRecursive);
            store.sets->sets.push_back(BackupSet("22222222-2222-2222-2222-222222222222", "Excluded",
                                                 {}, {}, excluded, BackupFilesystem(1), excluded,
                                                 true, true, true, false, false, false, 2));
        }
        ASSERT_TRUE(store.Save());
    }

    // Runs one job on its thread to its end; its messages go to `queue` when one is given.
    std::unique_ptr<BackupAgent> RunJob(
        std::function<void(BackupAgent&, const std::string&)> observer = {},
        brelloc::pipe::ThreadSafePipeMessageQueue* queue = nullptr) {
        auto agent = std::make_unique<BackupAgent>(queue, 1, 0);
        BackupAgent* raw = agent.get();
        if (observer) {
            agent->SetStepObserver(
                [raw, observer](const std::string& step) { observer(*raw, step); });
        }
        EXPECT_EQ(agent->Run(), wxTHREAD_NO_ERROR);
        agent->Wait();
        return agent;
    }

    wxInitializer toolkit;  // the job runs on a toolkit thread
    fs::path tree;
    std::vector<wxString> defaultExcluded;
};

using BackupTest = BackupTestOn<connect_testing::ConnectTest>;
using BackupWithStorageTest = BackupTestOn<connect_testing::ConnectorTest>;

}  // namespace backup_testing

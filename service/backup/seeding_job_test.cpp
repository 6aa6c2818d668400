// Backup jobs that seed a disk, end to end against the account and storage test services: a
// folder stands for the attached disk (the mounted form is the seeding tests' namespace job).
// The seed copies are deciphered by the openssl program, not by this project's code.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/backup/backup_fixture.h"
#include "service/backup/job_services.h"
#include "service/results/errorcodes.h"
#include "service/seeding/data_seed_manager.h"
#include "service/settings/statesettings.h"
#include "service/upload/worker_threads.h"
#include "veltan/string.h"
#include "veltan/uri.h"

namespace {

using namespace backup_testing;

class SeedingJobTest : public BackupWithStorageTest {
protected:
    void SetUp() override {
        BackupWithStorageTest::SetUp();
        disk = m_root.path() / "disk-a";
        fs::create_directories(disk);
        access.find = [this](const wxString& id) {
            return id == "disk-a" ? W(disk) + "/" : wxString();
        };
        access.linksFiles = [](const wxString&) { return true; };
        access.eject = [this](const wxString& drive) {
            ejected.push_back(drive);
            return true;
        };
        access.connect = [](const Cobrin::QVL::SeedNASAttr&, wxString&) { return 50u; };
        access.disconnect = [](const wxString&) {};
    }

    // The account (seeding on or off), the job's services with the upload and this disk, and
    // the disk known to this machine as its seeding target.
    void Start(bool seeding) {
        StartAccount("0", seeding ? R"("seeding": true)" : "");
        BackupJobServices services = ServiceBackupJobServices();
        services.checkFilterDriver = [](const JobStop&, bool& present) {
            present = false;
            return 0;
        };
        services.updateFilterRules = nullptr;
        services.runUpload = RunUpload;
        services.createSeedManager = [this](QVL& qvl,
                                            std::unique_ptr<seeding::DataSeedManager>& out) {
            return seeding::DataSeedManager::Create(qvl, out, access);
        };
        SetBackupJobServices(services);
        ASSERT_TRUE(StateSettings::SetDataSeedTarget(wxArrayString(1, "disk-a")));
    }

    // The set_seed_status calls for the disk, decoded, in order.
    std::vector<std::map<std::string, std::string>> StatusCalls() const {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& request : requests()) {
            if (field(request, "path") != "/client/set_seed_status")
                continue;
            const Veltan::URI::QueryString query(field(request, "query"));
            out.emplace_back(query.begin(), query.end());
        }
        return out;
    }

    fs::path MachineFolder() const { return disk / (std::to_string(kContainer) + ".seed"); }
    // What openssl makes of a seed copy under `key`: the IV is its first block.
    std::string Deciphered(const fs::path& copy, const std::string& key) const {
        const std::string whole = testing_support::readWhole(copy);
        if (whole.size() < 16)
            return "<too short>";
        const fs::path body = m_root.path() / "body";
        testing_support::writeWhole(body, whole.substr(16));
        return testing_support::runCommand(
            "openssl enc -d -aes-256-cbc -K " + Veltan::hexstringFromData(key) + " -iv " +
            Veltan::hexstringFromData(whole.substr(0, 16)) + " -in '" + body.string() + "'");
    }

    fs::path disk;
    seeding::SeedDeviceAccess access;
    std::vector<wxString> ejected;
};

TEST_F(SeedingJobTest, ASeedingJobWritesEveryStoredFileUnderTheDiskKeyAndFinishesTheDisk) {
    Start(true);
    if (IsSkipped())
        return;
    const std::map<std::string, std::string> files{
        {"a.txt", "seed me"},
        {"empty", ""},
        {"sub/block.bin", std::string(4096, 'b')},  // a whole padding block follows
        {"sub/big.bin", testing_support::patterned(300 * 1024 + 5)}};
    for (const auto& [name, content] : files)
        WriteFile(tree / "seeded" / name, content);
    SelectFolders({tree});

    auto job = RunJob();
    ASSERT_EQ(job->Result(), 0) << testing::PrintToString(job->StepsReached());

    // The key the disk was marked with, as the server keeps it for loading the disk.
    const auto calls = StatusCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().at("seed_id"), "disk-a");
    EXPECT_EQ(calls.front().at("status"), "seeding");
    const std::string key = Veltan::base64decode(calls.front().at("encryption_key"));
    ASSERT_EQ(key.size(), 32u);

    // Each copy is named by the digest and the size of what it holds, under the digest's first
    // two digits.
    std::multiset<std::string> seeded;
    for (const auto& entry : fs::recursive_directory_iterator(MachineFolder() / "dat")) {
        if (!entry.is_regular_file())
            continue;
        const std::string stored = Deciphered(entry.path(), key);
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.substr(40), "." + std::to_string(stored.size()) + ".dat");
        EXPECT_EQ(name.substr(0, 2), entry.path().parent_path().filename().string());
        seeded.insert(stored);
    }
    EXPECT_EQ(seeded.size(), files.size());
    // Every temporary copy was linked into the data tree: nothing half-written is left.
    for (const auto& entry : fs::recursive_directory_iterator(MachineFolder() / "Temp"))
        EXPECT_GT(fs::hard_link_count(entry.path()), 1u) << entry.path();

    // The server is told the disk is complete with what it holds; the disk is ejected and waits
    // to be loaded; the storage service received the versions without their data.
    const auto& last = calls.back();
    EXPECT_EQ(last.at("status"), "seed_complete");
    EXPECT_EQ(last.at("seed_complete"), "true");
    EXPECT_EQ(last.at("total_files_seeded"), std::to_string(files.size()));
    EXPECT_EQ(ejected, std::vector<wxString>{W(disk) + "/"});
    EXPECT_EQ(StateSettings::GetDataSeedPending(), wxArrayString(1, "disk-a"));
    EXPECT_TRUE(StateSettings::GetDataSeedTarget().empty());
    EXPECT_NE(StateSettings::GetLastSuccessfulSeedTime(), wxDateTime(std::time_t{0}));
    for (const auto& [name, content] : files)
        EXPECT_TRUE(storage->stored(kContainer, (tree / "seeded" / name).string()).empty()) << name;

    // The same contents uploaded by a job without seeding are stored exactly as seeded.
    for (const auto& [name, content] : files)
        WriteFile(tree / "online" / name, content);
    SetBackupJobServices([] {
        BackupJobServices services = GetBackupJobServices();
        services.createSeedManager = [](QVL&, std::unique_ptr<seeding::DataSeedManager>&) {
            return 0;
        };
        return services;
    }());
    auto online = RunJob();
    ASSERT_EQ(online->Result(), 0) << testing::PrintToString(online->StepsReached());
    std::multiset<std::string> uploaded;
    for (const auto& [name, content] : files)
        uploaded.insert(storage->stored(kContainer, (tree / "online" / name).string()));
    EXPECT_EQ(seeded, uploaded);
}

TEST_F(SeedingJobTest, WithSeedingOffTheJobUploadsAndLeavesTheDiskAlone) {
    Start(false);
    if (IsSkipped())
        return;
    WriteFile(tree / "a.txt", "online only");
    SelectFolders({tree});

    auto job = RunJob();
    ASSERT_EQ(job->Result(), 0) << testing::PrintToString(job->StepsReached());
    EXPECT_TRUE(StatusCalls().empty());
    EXPECT_TRUE(testing_support::folderEntries(disk).empty());
    EXPECT_TRUE(ejected.empty());
    EXPECT_FALSE(storage->stored(kContainer, (tree / "a.txt").string()).empty());
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), wxArrayString(1, "disk-a"));
}

TEST_F(SeedingJobTest, ACopyThatCannotBeLinkedFailsTheJobAndTheDiskIsToldSeedError) {
    Start(true);
    if (IsSkipped())
        return;
    WriteFile(tree / "a.txt", "cannot be linked");
    SelectFolders({tree});

    // Files where the data tree's folders should be: no copy can be linked into them.
    auto job = RunJob([this](BackupAgent&, const std::string& step) {
        if (step != "upload")
            return;
        static const char kDigits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i)
            WriteFile(MachineFolder() / "dat" / std::string{kDigits[i >> 4], kDigits[i & 15]},
                      "in the way");
    });
    EXPECT_EQ(job->Result(), EC_UNEXPECTED_SYSTEM_ERROR)
        << testing::PrintToString(job->StepsReached());
    const auto calls = StatusCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().at("status"), "seed_error");
    // The disk stays this machine's target, attached, with no partial copy in its folder.
    EXPECT_TRUE(ejected.empty());
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), wxArrayString(1, "disk-a"));
    EXPECT_TRUE(StateSettings::GetDataSeedPending().empty());
    EXPECT_TRUE(testing_support::folderEntries(MachineFolder() / "Temp").empty());
    EXPECT_EQ(StateSettings::Section()->GetString("seederroralert", ""),
              wxString::Format("%d", EC_UNEXPECTED_SYSTEM_ERROR));
}

}  // namespace

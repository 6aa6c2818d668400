/*
 * Checks CheckNetworkRules against links read from made-up interface folders. Interface writes the
 * trees into a temporary folder, ReadMobileConnection turns one into a link, and a table pairs
 * that link with a single rule, a backup kind and a size. Each row states the expected result and
 * the mobile class handed back.
 */
#include "service/backup/job_steps.h"

#include <fstream>

#include "service/backup/backup_fixture.h"
#include "service/selection/configuration_store.h"

namespace {

using namespace backup_testing;

// An interface folder of a fixture /sys/class/net.
void Interface(const fs::path& root, const std::string& name, const std::string& devtype,
               const std::string& operstate) {
    fs::create_directories(root / name);
    // The same for wired and mobile interfaces here, so only DEVTYPE in uevent tells them apart.
    std::ofstream(root / name / "type") << "1\n";
    std::ofstream(root / name / "operstate") << operstate << "\n";
    std::ofstream(root / name / "uevent") << devtype << "\nINTERFACE=" << name << "\n";
}

// Rules match only a mobile link that is up; then the kind of backup and its size decide. A
// link the modem managers cannot describe counts as a slow one at home.
class NetworkRulesTest : public BackupTest {};

TEST_F(NetworkRulesTest, ApplyOnlyOnALiveMobileLink) {
    testing_support::TempDir sys;
    Interface(sys.path() / "fixed", "eth0", "DEVTYPE=ethernet", "up");
    Interface(sys.path() / "mobile", "eth0", "DEVTYPE=ethernet", "up");
    Interface(sys.path() / "mobile", "wwan0", "DEVTYPE=wwan", "up");
    Interface(sys.path() / "mobile_down", "wwan0", "DEVTYPE=wwan", "down");

    NetworkRule noManual;
    noManual.allowManualBackups = false;
    NetworkRule noAuto;
    noAuto.allowAutoBackups = false;
    // Copies the manual refusal, so a manual backup passes only because the carrier does not
    // match; fastOnly does the same for the bearer.
    NetworkRule roamingOnly = noManual;
    roamingOnly.carrier = 2;
    NetworkRule fastOnly = noManual;
    fastOnly.bearer = 12;
    NetworkRule small;
    small.disallowBackupsLargerThan = 100;
    struct Case {
        const char* name;
        const char* net;
        NetworkRule rule;
        int kind;
        std::uint64_t bytes;
        int result;
        int mobileClass;
    };
    // Kind 1 meets the manual switch, 2 and 3 the automatic one. The size limit is inclusive: with
    // 100, 100 bytes give 0 and 101 give -49.
    const Case cases[] = {
        {"no_mobile_link", "fixed", noManual, 1, 0, 0, 0},
        {"link_down", "mobile_down", noManual, 1, 0, 0, 0},
        {"manual_refused", "mobile", noManual, 1, 0, -48, 1},
        {"automatic_allowed", "mobile", noManual, 2, 0, 0, 1},
        {"automatic_refused", "mobile", noAuto, 3, 0, -48, 1},
        {"other_carrier", "mobile", roamingOnly, 1, 0, 0, 1},
        {"other_bearer", "mobile", fastOnly, 1, 0, 0, 1},
        {"within_limit", "mobile", small, 1, 100, 0, 1},
        {"beyond_limit", "mobile", small, 1, 101, -49, 1},
        {"no_limit", "mobile", NetworkRule(), 1, 1ull << 40, 0, 1},
    };
    ConfigurationStore store;
    for (const Case& c : cases) {
        store.networkRules = {c.rule};
        const MobileConnection link = ReadMobileConnection((sys.path() / c.net).string());
        // Neither expected class is -1, so a check that leaves it unset fails.
        int mobileClass = -1;
        EXPECT_EQ(CheckNetworkRules(&store, c.kind, c.bytes, mobileClass, link), c.result)
            << c.name;
        EXPECT_EQ(mobileClass, c.mobileClass) << c.name;
    }
}

}  // namespace

#include <sys/wait.h>

#include "installer_tools/setup_fixture.h"
#include "testing/support/beside_program.h"

namespace brelloc::setup {
namespace {

class RunnerTest : public SetupTest {
protected:
    // The runner's exit code; what it printed (both streams) in `output`.
    int runner(std::vector<std::string> args, std::string* output) {
        args.insert(args.begin(), SETUP_RUNNER_PATH);
        testing_support::SpawnOptions options;
        options.output = testing_support::Redirection::file(root_ / "runner.out");
        options.error = testing_support::Redirection::sameAsOutput();
        const pid_t pid = testing_support::spawnProcess(args, options);
        int status = 0;
        ::waitpid(pid, &status, 0);
        *output = testing_support::readWhole(root_ / "runner.out");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// What the maintainer scripts see: the action's lines, its failure as the exit code with its
// message, no question ever waiting for an answer, a deferred action run at once.
TEST_F(RunnerTest, RunsAnActionAsThePackagesInstaller) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string printed;
    } cases[] = {
        {{"CloseBrellocApps"},
         1,
         "CloseBrellocApps: missing APPCODENAME or CustomActionData\nCloseBrellocApps failed "
         "(1603): CloseBrellocApps: missing APPCODENAME or CustomActionData\n"},
        {{"DemandStartDisabledServices", "REGPATH=x"},
         0,
         "DemandStartDisabledServices: nothing to do"},
        {{"ProcessConfigData", "APPCODENAME=" + code_, "CustomActionData=#1|/none||Keep them?"},
         0,
         "Keep them?\n(answered No: the package asks nothing)\n"},
        {{"NoSuchAction"}, 2, "brellocsetup-run: no action NoSuchAction\n"},
        {{"--start-service", code_ + "backup"}, 0, "no stopped launcher to start"},
        {{"--end-service", code_ + "backup"}, 0, "launcher ended"},
        {{"CloseBrellocApps", "APPCODENAME"}, 2, "usage: brellocsetup-run ACTION"},
        {{"CloseBrellocApps", "APPCODENAME=../x"}, 2, "not a code name: ../x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string output;
        EXPECT_EQ(runner(c.args, &output), c.exit);
        EXPECT_NE(output.find(c.printed), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace brelloc::setup

#include "service/pipe/client_environment.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/pipe/pipe_server.h"
#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"

using namespace brelloc::pipe;

namespace {

TEST(SessionProxy, FromTheSessionsProxyVariables) {
    struct Case {
        platform::EnvironmentList environment;
        int type;
        const char* proxy;
    } cases[] = {
        {{}, 0, ""},
        {{{"http_proxy", ""}}, 0, ""},
        {{{"http_proxy", "http://p.example:3128/"}}, 1, "p.example:3128"},
        // https wins; credentials never reach the setting.
        {{{"http_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://user:s3cret@b:2/"}}, 1, "b:2"},
        {{{"https_proxy", "c:3"}, {"no_proxy", "localhost, .corp,,10.0.0.1"}},
         1,
         "c:3!localhost;.corp;10.0.0.1"},
        {{{"no_proxy", "localhost"}}, 0, ""},
    };
    for (const Case& c : cases) {
        SessionProxy proxy = SessionProxyOf(c.environment);
        EXPECT_EQ(proxy.type, c.type) << c.proxy;
        EXPECT_EQ(proxy.proxy, c.proxy);
    }
}

constexpr uid_t kUser = 64123;

// A process of another user, started with the given environment as a session's would be.
class SessionProcess {
public:
    explicit SessionProcess(std::vector<std::string> environment) {
        m_pid = ::fork();
        if (m_pid == 0) {
            std::vector<char*> env;
            for (std::string& e : environment) {
                env.push_back(e.data());
            }
            env.push_back(nullptr);
            char sleep[] = "sleep", seconds[] = "600";
            char* argv[] = {sleep, seconds, nullptr};
            if (::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
                ::setresuid(kUser, kUser, kUser) == 0) {
                ::execve("/bin/sleep", argv, env.data());
            }
            ::_exit(127);
        }
    }
    ~SessionProcess() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

    // Until the child runs the program (its environment is readable from then on).
    bool WaitStarted() const {
        for (int i = 0; i < 2000; ++i) {
            platform::EnvironmentList env;
            if (platform::readProcessEnvironment(m_pid, kUser, &env) && !env.empty()) {
                return true;
            }
            ::usleep(5000);
        }
        return false;
    }

private:
    pid_t m_pid;
};

class ClientEnvironmentTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "starting a process as another user needs root";
        }
        SettingsTestRoot::SetUp();
        wxRegKey state(GetMachineRootKeyPath() + "\\state");
        ASSERT_TRUE(state.Create());
        ASSERT_TRUE(state.SetValue("grabuserieproxysettings", 1L));
    }

    PipeRequestContext Context(pid_t pid, bool admin, uid_t uid = kUser) {
        return {1, uid, kUser, pid, admin, nullptr, nullptr, {}};
    }
};

TEST_F(ClientEnvironmentTest, AnAdministratorsSessionGivesCountryAndProxyOnce) {
    SessionProcess session(
        {"LANG=de_AT.UTF-8", "https_proxy=http://proxy.corp:8080/", "no_proxy=localhost,.corp"});
    ASSERT_TRUE(session.WaitStarted());
    PipeMessage first(PipeMessageId::QM_SCAN);
    EXPECT_TRUE(LearnClientEnvironment(first, Context(session.pid(), true)).empty())
        << "only requests that produce texts get languages";
    EXPECT_EQ(CacheSettings::GetCountry(), "AT");
    EXPECT_EQ(OptionsSettings::GetProxyType(), 1);
    EXPECT_EQ(OptionsSettings::GetProxy(), "proxy.corp:8080!localhost;.corp");
    EXPECT_FALSE(StateSettings::GetGrabUserIeProxySettings()) << "taken once";

    PipeMessage bandwidth(PipeMessageId::QM_START_BANDWIDTH_TEST);
    std::vector<std::string> languages =
        LearnClientEnvironment(bandwidth, Context(session.pid(), true));
    EXPECT_FALSE(languages.empty());
    EXPECT_EQ(languages.back(), "en-US");
}

TEST_F(ClientEnvironmentTest, OtherUsersAndStrangersLeaveTheServiceProxyAlone) {
    SessionProcess session({"LANG=fr_FR.UTF-8", "http_proxy=http://evil:1/"});
    ASSERT_TRUE(session.WaitStarted());
    PipeMessage first(PipeMessageId::QM_SCAN);
    LearnClientEnvironment(first, Context(session.pid(), false));
    EXPECT_EQ(CacheSettings::GetCountry(), "FR");
    EXPECT_EQ(OptionsSettings::GetProxyType(), 0);
    EXPECT_TRUE(StateSettings::GetGrabUserIeProxySettings()) << "an administrator may still";

    // A pid that belongs to another uid than the peer's is not read at all.
    CacheSettings::SetCountry("NZ");
    LearnClientEnvironment(first, Context(session.pid(), true, kUser + 1));
    EXPECT_EQ(CacheSettings::GetCountry(), "NZ");
    EXPECT_TRUE(StateSettings::GetGrabUserIeProxySettings());

    // The system's own accounts have no session to learn from.
    LearnClientEnvironment(first, Context(::getpid(), true, 0));
    EXPECT_EQ(CacheSettings::GetCountry(), "NZ");
}

}  // namespace

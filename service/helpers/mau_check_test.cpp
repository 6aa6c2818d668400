#include "service/helpers/mau_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "service/branding/branding.h"
#include "service/helpers/privileges.h"
#include "service/settings/rootsettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"

namespace {

// The record is sealed in the service; the test seals nothing, only lets the values through.
class PlainCodec : public SettingsSecretCodec {
public:
    std::optional<std::string> Seal(const std::string& plain, bool) override { return plain; }
    std::optional<std::string> Open(const std::string& sealed, bool) override { return sealed; }
};

class MauCheck : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        SettingsSection::SetSecretCodec(&codec);
        const std::filesystem::path bundle = m_root.path() / "oem.dat";
        testing_support::writeWhole(bundle,
                                    "string - 1002 Brelloc Backup\n"
                                    "string - 21310 %1 belongs to another user.\n"
                                    "string - 21311 Different user\n"
                                    "string - 21312 Only %1 may use this.\n");
        ASSERT_TRUE(Branding::LoadFrom(bundle));
    }
    void TearDown() override {
        Branding::Unload();
        SettingsSection::SetSecretCodec(nullptr);
        SettingsTestRoot::TearDown();
    }
    static void SetUserOption(const char* name, bool value) {
        wxRegKey key(GetUserRootKeyPath() + "\\options");
        ASSERT_TRUE(key.Create());
        ASSERT_TRUE(key.SetValue(name, value ? 1L : 0L));
    }

    PlainCodec codec;
};

TEST_F(MauCheck, DecisionAndNoticeFollowTheRecordAndTheOptions) {
    const uid_t self = ::geteuid();
    const wxString selfSid = SharedSid::FromUser(self).ToString();
    const wxString otherSid = SharedSid::FromUser(self + 1).ToString();
    const wxString named = "Only ann@corp may use this.";
    const wxString unnamed = "Brelloc Backup belongs to another user.";
    struct Case {
        const char* authType;
        wxString mauId;
        bool displayUser;
        const char* mauName;
        bool reauthenticated;
        bool autoLogin;
        bool isMau;
        bool startRefused;
        wxString text;  // of the notice built from what the service may tell
    } cases[] = {
        // Not a directory account: everyone may, whatever is recorded.
        {"", otherSid, true, "ann@corp", false, false, true, false, named},
        {"pelk", otherSid, false, "ann@corp", false, false, true, false, unnamed},
        // A directory account: the recorded user only; nothing recorded compares as the user.
        {"ldap", selfSid, true, "ann@corp", false, false, true, false, named},
        {"solvane", wxString(), false, "", false, false, true, false, unnamed},
        {"ldap", otherSid, true, "ann@corp", false, false, false, true, named},
        {"solvane", otherSid, false, "ann@corp", false, false, false, true, unnamed},
        {"ldap", otherSid, true, "", false, false, false, true, unnamed},
        // A record that is no SID refuses: it names nobody here.
        {"ldap", "not-a-sid", true, "ann@corp", false, false, false, true, named},
        // A kept or just renewed sign-in starts for anyone; the restores stay the user's.
        {"ldap", otherSid, true, "ann@corp", true, false, false, false, named},
        {"ldap", otherSid, false, "ann@corp", false, true, false, false, unnamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.authType) + " " + c.mauId.utf8_string() + " " + c.mauName);
        ASSERT_TRUE(StateSettings::SetAuthType(c.authType));
        ASSERT_TRUE(StateSettings::SetMauId(c.mauId));
        ASSERT_TRUE(StateSettings::SetMauName(c.mauName));
        SetUserOption("displayuser", c.displayUser);
        SetUserOption("autologin", c.autoLogin);
        EXPECT_EQ(c.isMau, UserIsMau(self));
        EXPECT_EQ(c.isMau, CheckCurrentUserIsMau());
        EXPECT_EQ(c.startRefused, MauRefusesStart(UserIsMau(self), c.reauthenticated));
        const MauNotice notice = OtherUserNotice(MauNameToTell());
        EXPECT_EQ("Different user", notice.caption);
        EXPECT_EQ(c.text, notice.text);
    }
    // What the service tells others: the name only while "displayuser" is on.
    ASSERT_TRUE(StateSettings::SetMauName("ann@corp"));
    SetUserOption("displayuser", false);
    EXPECT_EQ("", MauNameToTell());
    // A brand without the texts still says who may, or that someone else may.
    Branding::Unload();
    SetUserOption("displayuser", true);
    EXPECT_EQ("Different user", OtherUserNotice("ann@corp").caption);
    EXPECT_NE(wxNOT_FOUND, OtherUserNotice("ann@corp").text.Find("ann@corp"));
    EXPECT_NE(wxNOT_FOUND, OtherUserNotice("").text.Find("another user"));
}

}  // namespace

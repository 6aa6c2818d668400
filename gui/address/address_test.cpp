#include "gui/address/address.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <string>

namespace brelloc::gui {
namespace {

TEST(Addresses, PlaceholdersAreFilledEncoded) {
    auto lookup = [](const char* key) -> wxString {
        const std::string name = key;
        if (name == "extid_user") {
            return "u 1&x=/../?#";
        }
        if (name == "extid_partner") {
            return wxString::FromUTF8("p\xc3\xa9");  // encoded byte by byte
        }
        return "";
    };
    struct Case {
        const char* url;
        const char* expanded;
    } cases[] = {
        {"https://a.example/x?u=$extuserid&again=$extuserid",
         "https://a.example/x?u=u%201%26x%3D%2F..%2F%3F%23&again=u%201%26x%3D%2F..%2F%3F%23"},
        {"https://a.example/$extpartnerid/$extmachineid", "https://a.example/p%C3%A9/"},
        {"https://a.example/$extother", "https://a.example/$extother"},
        {"https://a.example/plain", "https://a.example/plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wxString::FromUTF8(c.expanded),
                  ExpandUrlPlaceholders(wxString::FromUTF8(c.url), lookup))
            << c.url;
    }
}

TEST(Addresses, OnlyHttpsAndPlainMailAddressesAreOpened) {
    struct Case {
        const char* url;
        bool openable;
    } cases[] = {
        {"https://a.example/help", true},
        {"HTTPS://a.example", true},
        {"mailto:admin@example.com", true},
        {"http://a.example/help", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///path", false},
        {"https://a.example/with space", false},
        {"https://a.example/\nnext", false},
        {"mailto:admin@example.com?attach=/etc/shadow", false},
        {"mailto:a@example.com,b@example.com", false},
        {"mailto:nobody", false},
        {"mailto:@example.com", false},
        {"mailto:a@b@example.com", false},
        {"--help", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.openable, IsOpenableAddress(c.url)) << c.url;
    }
    EXPECT_FALSE(OpenAddress("http://a.example/")) << "refused before anything starts";
}

// What the program logs, kept for the test.
class LogText : public wxLog {
public:
    LogText() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogText() override { wxLog::SetActiveTarget(m_previous); }
    wxString text;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override { text += message; }

private:
    wxLog* m_previous;
};

TEST(Addresses, AnAddressThatCarriesASignInIsNotLogged) {
    LogText log;
    EXPECT_FALSE(OpenAddress("http://a.example/login?token=s3cret", true));
    EXPECT_NE(wxNOT_FOUND, log.text.Find("<hidden>")) << log.text;
    EXPECT_EQ(wxNOT_FOUND, log.text.Find("s3cret")) << log.text;
    EXPECT_FALSE(OpenAddress("http://a.example/page"));
    EXPECT_NE(wxNOT_FOUND, log.text.Find("http://a.example/page")) << "others are named";
}

}  // namespace
}  // namespace brelloc::gui

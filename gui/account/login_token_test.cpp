/*
 * Checks the parts of the sign-in logic that work on their arguments alone: joining the service's
 * address to a destination, accepting an address for opening, and choosing a page's destination.
 * Each test walks a table of cases and prints the failing row's inputs. No application object,
 * service or branding is set up, so requesting and opening pages are not exercised here.
 */
#include "gui/account/login_token.h"

#include <gtest/gtest.h>

namespace brelloc::gui {
namespace {

TEST(LoginToken, TheServicesAddressLeadsToThePage) {
    const wxString fallback = "https://www.example.com/buy";
    struct Case {
        std::uint32_t code;
        const char* address;
        const char* expected;
    } cases[] = {
        // No "&dest=/account": the destination is appended, "/user" kept.
        {0, "https://my.example.com/user/login?t=abc",
         "https://my.example.com/user/login?t=abc&dest=/quota"},
        // The tail from "&dest=/account" is replaced and every "/user" goes.
        {0, "https://my.example.com/user/login?t=abc&dest=/account/user/home&x=1",
         "https://my.example.com/login?t=abc&dest=/quota"},
        // Starting with "&dest=/account": kept as it is.
        {0, "&dest=/account/x", "&dest=/account/x"},
        // A failure's address opens as received, without the destination.
        {5, "https://my.example.com/user/login", "https://my.example.com/user/login"},
        // No address: the branded one.
        {5, "", "https://www.example.com/buy"},
        {0, "", "https://www.example.com/buy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, LoginTokenAddress(c.code, c.address, "&dest=/quota", fallback))
            << c.code << " " << c.address;
    }
    // With neither an address nor a fallback the result is empty, which OpenAccountPage takes as
    // nothing to open.
    EXPECT_EQ("", LoginTokenAddress(3, "", "&dest=/quota", ""));
}

// The rows fail for different reasons. The mail address is one that IsOpenableAddress accepts, so
// only the https prefix test stops it; "a b" has the right scheme and is refused for its space.
// The upper-case scheme passes because the prefix is compared in lower case.
TEST(LoginToken, OnlyHttpsIsOpened) {
    struct Case {
        const char* url;
        bool openable;
    } cases[] = {
        {"https://my.example.com/login?t=abc&dest=/quota", true},
        {"HTTPS://my.example.com/", true},
        {"http://my.example.com/login?t=abc", false},
        {"mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://my.example.com/a b", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.openable, IsOpenableSignInAddress(c.url)) << c.url;
    }
}

// In the id, "&", "=" and "/" become %26, %3D and %2F. The quota row sets cardFailed to show that
// the flag changes the Payment page alone, and None gives an empty text.
TEST(LoginToken, EachPagesDestination) {
    AccountPageTexts texts;
    texts.machine = "&dest=/machine/%s";
    texts.quotaUpgrade = "&dest=/quota";
    texts.paymentFailed = "&dest=/card-failed";
    texts.payment = "&dest=/pay";
    texts.webRestore = "&dest=/restore/%s/files";
    const wxString id = "a1b2&x=/y";  // filled in encoded: it cannot add a parameter
    struct Case {
        AccountPage page;
        bool cardFailed;
        const char* expected;
    } cases[] = {
        {AccountPage::Machine, false, "&dest=/machine/a1b2%26x%3D%2Fy"},
        {AccountPage::QuotaUpgrade, true, "&dest=/quota"},
        {AccountPage::Payment, false, "&dest=/pay"},
        {AccountPage::Payment, true, "&dest=/card-failed"},
        {AccountPage::WebRestore, false, "&dest=/restore/a1b2%26x%3D%2Fy/files"},
        {AccountPage::None, true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, AccountPageDestination(c.page, texts, id, c.cardFailed))
            << static_cast<int>(c.page) << " " << c.cardFailed;
    }
}

}  // namespace
}  // namespace brelloc::gui

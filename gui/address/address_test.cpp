/*
 * Checks how placeholders are filled, which addresses are accepted and what the desktop's opener
 * is handed. The pure functions run through tables of cases. Tests that start a process use a
 * fixture that puts a recording script named xdg-open first in PATH: the script writes its
 * argument to a file, and Said() polls for that file because the opener runs detached. A test that
 * opens more than once removes the record in between, or Said() would return the earlier answer at
 * once.
 */
#include "gui/address/address.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/log.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/support/testing.h"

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
    // The refused cases cover other schemes, an https address without a host, blanks and line
    // breaks, mail addresses with a query, a list, a missing part or a second "@", and a text that
    // xdg-open would read as an option.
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
    // `text` is declared before `m_previous`, so it is already constructed when this object
    // becomes the active target and messages can arrive.
    LogText() : m_previous(wxLog::SetActiveTarget(this)) {}
    // Puts the former target back; otherwise wxLog would keep a pointer to a destroyed object.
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
    // The log text keeps growing over both calls, so this call uses a path of its own that the
    // first cannot have put there.
    EXPECT_FALSE(OpenAddress("http://a.example/page"));
    EXPECT_NE(wxNOT_FOUND, log.text.Find("http://a.example/page")) << "others are named";
}

// The desktop's opener replaced for one test by one that records what it is given, with a
// cache folder of the test's own.
class RecordedOpener : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(m_root.path() / "bin");
        fs::create_directories(cache());
        // The script writes to "said.part" and then renames it within the same folder, so a poll
        // never finds a half-written "said". The temporary stream closes at the end of the
        // statement, before anything runs the script.
        std::ofstream(m_root.path() / "bin/xdg-open")
            << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (m_root.path() / "said.part").string()
            << "'\nmv '" << (m_root.path() / "said.part").string() << "' '" << said().string()
            << "'\n";
        // A file made by ofstream has no execute permission, and the search through PATH needs it.
        fs::permissions(m_root.path() / "bin/xdg-open", fs::perms::owner_all);
        // Saved before the changes below. A variable that was not set is kept as nullopt, so that
        // TearDown() unsets it again instead of leaving it empty. The new PATH keeps the system
        // folders because the script calls mv.
        for (const char* name : {"PATH", "XDG_CACHE_HOME", "BRELLOC_ROOT"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("PATH", ((m_root.path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
        ::unsetenv("BRELLOC_ROOT");
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    std::filesystem::path cache() const { return m_root.path() / "cache"; }
    // Where the pages go: the programs' own folder in the cache.
    std::filesystem::path pages() const {
        // Takes the first entry, so the cache must hold nothing but the programs' folder. That
        // folder appears with the first address that carries a sign-in; before that the result is
        // an empty path.
        for (const auto& entry : std::filesystem::directory_iterator(cache())) {
            return entry.path() / "pages";
        }
        return {};
    }
    std::filesystem::path said() const { return m_root.path() / "said"; }
    // What the opener was given; empty when it did not run within ten seconds.
    std::string Said() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(said()) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a detached process
        }
        // When the wait ran out the file does not open, nothing is copied and the text stays
        // empty.
        std::ifstream file(said());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    testing_support::TempDir m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(RecordedOpener, ASignInReachesTheOpenerOnlyThroughAPrivatePage) {
    namespace fs = std::filesystem;
    // The quote, "<" and "&" in the address test the escaping inside the page's HTML.
    ASSERT_TRUE(OpenAddress("https://a.example/login?token=s3cret&x=\"<b>", true));
    const fs::path page = Said();
    ASSERT_EQ(pages(), page.parent_path()) << page;
    EXPECT_EQ(".html", page.extension()) << "the desktop picks the browser by the ending";
    EXPECT_EQ(std::string::npos, page.string().find("s3cret"));
    const auto onlyOwner = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(onlyOwner, fs::status(page).permissions());
    EXPECT_EQ(fs::perms::owner_all, fs::status(pages()).permissions());
    std::ifstream file(page);
    std::stringstream text;
    text << file.rdbuf();
    // The expected text ends with the attribute's closing quote: the address's own quote must
    // appear as &quot; or it would cut the address short.
    EXPECT_NE(std::string::npos,
              text.str().find("url=https://a.example/login?token=s3cret&amp;x=&quot;&lt;b&gt;\""))
        << text.str();

    fs::remove(said());
    ASSERT_TRUE(OpenAddress("https://a.example/plain"));
    EXPECT_EQ("https://a.example/plain", Said()) << "an address without a sign-in goes as it is";
}

TEST_F(RecordedOpener, ALinkInPlaceOfThePagesFolderIsNotFollowed) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(OpenAddress("https://a.example/login?token=first", true));  // makes the folders
    // Also waits for the first opener to finish; a record that arrived after the removal below
    // would make the last check fail.
    ASSERT_FALSE(Said().empty());
    fs::remove(said());
    // Lies beside the cache, not in it, so that pages() still finds the programs' folder as the
    // sole entry.
    const fs::path elsewhere = cache().parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(pages());
    fs::create_directory_symlink(elsewhere, pages());
    LogText log;
    EXPECT_FALSE(OpenAddress("https://a.example/login?token=s3cret", true));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(wxNOT_FOUND, log.text.Find("s3cret")) << log.text;
    EXPECT_FALSE(fs::exists(said())) << "nothing was started";
}

TEST_F(RecordedOpener, AFilesFolderOpensAsAFileAddress) {
    // The file name, with its leading dash, drops out and the parent folder remains; "ó" becomes
    // its two UTF-8 bytes, %C3%B3.
    ASSERT_TRUE(ShowInFolder(wxString::FromUTF8("/home/u/my dócs/-rf ü.txt")));
    EXPECT_EQ("file:///home/u/my%20d%C3%B3cs", Said());
    EXPECT_FALSE(ShowInFolder("relative/name")) << "only a full path";
    std::filesystem::remove(said());
    // Left as they are, "#" and "?" would end the path part of a file address.
    ASSERT_TRUE(OpenFolder(wxString::FromUTF8("/srv/a #b?")));
    EXPECT_EQ("file:///srv/a%20%23b%3F", Said()) << "the folder itself";
    EXPECT_FALSE(OpenFolder("--help"));
    std::filesystem::remove(said());
    // A name byte that is not UTF-8 reaches the address as that byte, not as its escape.
    ASSERT_TRUE(ShowInFolder(wxString::FromUTF8("/srv/caf") + wxUniChar(0x10FDE9) + "/x"));
    EXPECT_EQ("file:///srv/caf%E9", Said());
}

}  // namespace

}  // namespace brelloc::gui

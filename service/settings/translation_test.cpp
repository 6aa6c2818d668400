/*
 * Checks the order of the translation sources, the lookup macros, the registry key's error texts
 * and the folder loader. Catalogs are built byte by byte and written to a temporary folder. The
 * fallback and the translations are process-wide, so the fixtures clear what their tests install;
 * a Recorder lives on a test's stack and must not stay installed for a later test.
 */
#include "service/settings/translation.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

using testing_support::TempDir;

// A gettext catalog file (.mo, little-endian) with these originals and translations.
std::string catalog(const std::map<std::string, std::string>& entries) {
    auto word = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const std::uint32_t n = static_cast<std::uint32_t>(entries.size());
    // The header is 7 words (28 bytes) and a table row is 8 bytes, a length and a file offset.
    // With the single entry Cancel/Annuler the tables start at 28 and 36 and the strings at 44;
    // the rows are then (6, 44) and (7, 51), as a length leaves out the NUL but the offsets count
    // it.
    const std::uint32_t originals = 28, translations = 28 + 8 * n, strings = 28 + 16 * n;
    std::string head, table1, table2, data;
    // std::map iterates in sorted order, which the format requires of the originals so that a
    // reader can use a binary search.
    for (const auto& [original, translated] : entries) {
        word(table1, static_cast<std::uint32_t>(original.size()));
        word(table1, strings + static_cast<std::uint32_t>(data.size()));
        data += original + '\0';
    }
    // data goes on growing, so the translations lie after all the originals; the rows must keep
    // the order of the first table, since the two are paired by position.
    for (const auto& [original, translated] : entries) {
        word(table2, static_cast<std::uint32_t>(translated.size()));
        word(table2, strings + static_cast<std::uint32_t>(data.size()));
        data += translated + '\0';
    }
    for (std::uint32_t v : {0x950412deu, 0u, n, originals, translations, 0u, strings})
        word(head, v);
    // The parts must be joined in the order the offsets above assume.
    return head + table1 + table2 + data;
}

// Keeps its last call as "singular|plural|n" and translates one text, "Cancel", whatever the
// count.
class Recorder : public wxTranslationFallback {
public:
    wxString Translate(const wxString& singular, const wxString& plural, int n) override {
        seen = singular + "|" + plural + "|" + wxString::Format("%d", n);
        return singular == "Cancel" ? wxString("Annuler") : singular;
    }
    wxString seen;
};

class TranslationTest : public ::testing::Test {
protected:
    void TearDown() override {
        wxTranslations::Set(nullptr);
        wxSetTranslationFallback(nullptr);
    }
    // The translations own their loader and Set takes over the translations, so nothing is deleted
    // here. AddCatalog's result is ignored: a language without a catalog still leaves translations
    // active, which the "es" case relies on.
    void useCatalogs(const char* language) {
        auto* translations = new wxTranslations;
        translations->SetLoader(new FolderCatalogLoader(wxString::FromUTF8(dir.path().string())));
        translations->SetLanguage(language);
        translations->AddCatalog("brelloc");
        wxTranslations::Set(translations);
    }
    TempDir dir;
};

TEST_F(TranslationTest, FallbackOnlyWithoutTranslations) {
    EXPECT_EQ("Cancel", GetTranslation("Cancel"));
    Recorder recorder;
    EXPECT_EQ(nullptr, wxSetTranslationFallback(&recorder));
    EXPECT_EQ(&recorder, wxGetTranslationFallback());
    EXPECT_EQ("Annuler", GetTranslation("Cancel"));
    EXPECT_EQ("Cancel|Cancel|-1", recorder.seen);
    EXPECT_EQ("Help", GetTranslation("Help"));

    // Translations active: the catalog decides, the fallback is never asked.
    std::filesystem::create_directories(dir / "de");
    testing_support::writeWhole(dir / "de" / "brelloc.mo",
                                catalog({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                                         {"Cancel", "Abbrechen"},
                                         {"Close",
                                          "Schlie\xc3\x9f"
                                          "en"}}));
    useCatalogs("de");
    recorder.seen.clear();
    EXPECT_EQ("Abbrechen", GetTranslation("Cancel"));
    // The literal is split because \x9f would otherwise take the following "e" as one more hex
    // digit.
    EXPECT_EQ(wxString::FromUTF8("Schlie\xc3\x9f"
                                 "en"),
              GetTranslation("Close"));
    EXPECT_EQ("Help", GetTranslation("Help"));
    EXPECT_EQ("", recorder.seen);
    // The toolkit's own lookup sees the same catalog.
    EXPECT_EQ("Abbrechen", wxGetTranslation("Cancel", "brelloc"));
    EXPECT_EQ(&recorder, wxSetTranslationFallback(nullptr));
}

TEST_F(TranslationTest, TheLookupMacrosReachTheFallback) {
    Recorder recorder;
    wxSetTranslationFallback(&recorder);
    EXPECT_EQ("Annuler", _("Cancel"));
    EXPECT_EQ("Cancel|Cancel|-1", recorder.seen);
    EXPECT_EQ("Annuler", wxPLURAL("Cancel", "Cancels", 1));
    EXPECT_EQ("Cancel|Cancels|1", recorder.seen);
    wxSetTranslationFallback(nullptr);
    EXPECT_EQ("Cancels", wxPLURAL("Cancel", "Cancels", 2));
}

class TranslatedRegistryErrors : public SettingsTestRoot {
protected:
    void TearDown() override {
        wxSetTranslationFallback(nullptr);
        SettingsTestRoot::TearDown();
    }
};

TEST_F(TranslatedRegistryErrors, TheTextIsLookedUpBeforeTheKeysNameIsPutIn) {
    Recorder recorder;
    wxSetTranslationFallback(&recorder);
    testing_support::WxLogCapture log;  // logging on: the text is only made for a record
    wxRegKey missing(wxRegKey::HKLM, "Software\\NoSuchKeyForTranslation");
    EXPECT_FALSE(missing.Open(wxRegKey::Read));
    // The placeholder is still in the text that is looked up, so one catalog entry serves for
    // every key name.
    EXPECT_EQ("Can't open registry key '%s'|Can't open registry key '%s'|-1", recorder.seen);
}

TEST_F(TranslationTest, LoaderFindsLanguagesAndRefusesBadCatalogs) {
    std::filesystem::create_directories(dir / "fr");
    std::filesystem::create_directories(dir / "it");
    std::filesystem::create_directories(dir / "empty");
    testing_support::writeWhole(dir / "fr" / "brelloc.mo", catalog({{"Cancel", "Annuler"}}));
    testing_support::writeWhole(dir / "it" / "brelloc.mo", "not a catalog");
    FolderCatalogLoader loader(wxString::FromUTF8(dir.path().string()));
    wxArrayString languages = loader.GetAvailableTranslations("brelloc");
    // A directory lists its entries in no fixed order.
    languages.Sort();
    ASSERT_EQ(2u, languages.size());
    EXPECT_EQ("fr", languages[0]);
    // "it" is listed for its file alone, though it does not load; "empty" holds no file and is
    // left out.
    EXPECT_EQ("it", languages[1]);
    EXPECT_EQ(nullptr, loader.LoadCatalog("brelloc", "es"));
    EXPECT_EQ(nullptr, loader.LoadCatalog("brelloc", "../fr"));
    {
        // The toolkit logs a catalog it cannot parse.
        wxLogNull quiet;
        EXPECT_EQ(nullptr, loader.LoadCatalog("brelloc", "it"));
    }
    useCatalogs("fr");
    EXPECT_EQ("Annuler", GetTranslation("Cancel"));
    // A language without a catalog leaves texts as they are.
    useCatalogs("es");
    EXPECT_EQ("Cancel", GetTranslation("Cancel"));
}

}  // namespace

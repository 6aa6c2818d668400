/*
 * Translates through one of two sources: the toolkit's wxTranslations when installed, otherwise
 * the fallback held in a process-wide pointer. The sources are not chained, so a text absent from
 * the catalog comes back as it was and the fallback is not asked. The loader at the end finds the
 * catalogs in a folder tree.
 */
#include "service/settings/translation.h"

#include <wx/dir.h>
#include <wx/filename.h>

#include <atomic>

namespace {

// The atomic covers the pointer, not the object: a thread may still be inside Translate after an
// exchange, so the old fallback must outlive such calls.
std::atomic<wxTranslationFallback*> installedFallback{nullptr};

}  // namespace

wxTranslationFallback* wxSetTranslationFallback(wxTranslationFallback* fallback) {
    return installedFallback.exchange(fallback);
}

wxTranslationFallback* wxGetTranslationFallback() {
    return installedFallback.load();
}

wxString GetTranslation(const wxString& text) {
    if (wxTranslations* translations = wxTranslations::Get()) {
        const wxString* translated = translations->GetTranslatedString(text);
        return translated ? *translated : text;
    }
    if (wxTranslationFallback* fallback = installedFallback.load())
        return fallback->Translate(text, text, -1);
    return text;
}

wxString GetTranslation(const wxString& singular, const wxString& plural, int n) {
    if (wxTranslations* translations = wxTranslations::Get()) {
        const wxString* translated =
            translations->GetTranslatedString(singular, static_cast<unsigned>(n));
        if (translated)
            return *translated;
        // No entry: 1 gives the singular; 0, 2 or -1 the plural.
        return n == 1 ? singular : plural;
    }
    if (wxTranslationFallback* fallback = installedFallback.load())
        return fallback->Translate(singular, plural, n);
    return n == 1 ? singular : plural;
}

wxMsgCatalog* FolderCatalogLoader::LoadCatalog(const wxString& domain, const wxString& language) {
    const wxFileName file(m_folder + "/" + language, domain + ".mo");
    if (language.empty() || language.Contains("/") || !file.FileExists())
        return nullptr;
    return wxMsgCatalog::CreateFromFile(file.GetFullPath(), domain);
}

wxArrayString FolderCatalogLoader::GetAvailableTranslations(const wxString& domain) const {
    wxArrayString languages;
    wxDir dir(m_folder);
    if (!dir.IsOpened())
        return languages;
    wxString language;
    for (bool more = dir.GetFirst(&language, wxString(), wxDIR_DIRS); more;
         more = dir.GetNext(&language)) {
        // Only the file's presence is tested, so a malformed catalog is listed too.
        if (wxFileName(m_folder + "/" + language, domain + ".mo").FileExists())
            languages.push_back(language);
    }
    return languages;
}

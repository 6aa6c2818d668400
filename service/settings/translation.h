// Translated texts: the toolkit's translations (wxTranslations) with catalogs that our loader
// finds, and a fallback translator that a program may install for when no translations are
// active.
//
// GetTranslation(text): with translations installed (wxTranslations::Get()), their catalog's
// text or `text` itself; else, with a fallback installed, the fallback's text for n = -1; else
// `text`. The plural form does the same with the count.
//
// The toolkit's lookup macros `_()` and `wxPLURAL()` are redefined here to go through
// GetTranslation, so every source of the service and the programs that includes this header
// reaches the fallback with them; the registry key's error texts are translated the same way.
// Texts compiled into the toolkit's own library go through its own lookup, which sees the
// catalogs but not the fallback.
//
// Thread safety: install the fallback and the translations at start-up, before other threads
// translate. Nothing throws but bad_alloc.
#pragma once

#include <wx/string.h>
#include <wx/translation.h>

// A translator of the program's own: the translation of `singular` when n is 1, else of
// `plural`, or that text itself when it has none. Owned by whoever installs it.
class wxTranslationFallback {
public:
    virtual ~wxTranslationFallback() = default;
    virtual wxString Translate(const wxString& singular, const wxString& plural, int n) = 0;
};

// Installs `fallback` (may be null) and returns the one installed before, which the caller
// owns again.
wxTranslationFallback* wxSetTranslationFallback(wxTranslationFallback* fallback);
wxTranslationFallback* wxGetTranslationFallback();

wxString GetTranslation(const wxString& text);
// The translation of `singular` when n is 1, else of `plural`.
wxString GetTranslation(const wxString& singular, const wxString& plural, int n);

#undef _
#define _(s) GetTranslation(s)
#undef wxPLURAL
#define wxPLURAL(singular, plural, n) GetTranslation((singular), (plural), (n))

// Finds catalogs as "<folder>/<language>/<domain>.mo" (the language as the toolkit names it,
// "de" or "de_DE"). A missing or malformed catalog is not loaded.
class FolderCatalogLoader : public wxTranslationsLoader {
public:
    explicit FolderCatalogLoader(const wxString& folder) : m_folder(folder) {}
    wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& language) override;
    wxArrayString GetAvailableTranslations(const wxString& domain) const override;

private:
    wxString m_folder;
};

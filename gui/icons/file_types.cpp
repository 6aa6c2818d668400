/*
 * Asks GIO for the type, description and icon names that belong to a file name, and words the type
 * for display. FileTypeOfName does the lookup; TypeTextOf builds on it and falls back to brand
 * texts, then to fixed English ones.
 */
#include "gui/icons/file_types.h"

#include <gio/gio.h>

#include "service/branding/branding.h"

namespace brelloc::gui {

namespace {

// Frees a string GIO handed over, on every way out of a function; g_free accepts null. Do not copy
// it, as both copies would free the same string.
struct GFreeText {
    gchar* text;
    ~GFreeText() { g_free(text); }
};

}  // namespace

FileType FileTypeOfName(const wxString& name) {
    FileType type;
    gboolean uncertain = FALSE;
    GFreeText content{g_content_type_guess(name.utf8_str(), nullptr, 0, &uncertain)};
    // A doubtful guess counts as no type at all, so TypeTextOf goes on to name the extension
    // instead.
    if (content.text == nullptr || uncertain != FALSE ||
        g_content_type_is_unknown(content.text) != FALSE) {
        return type;
    }
    GFreeText mime{g_content_type_get_mime_type(content.text)};
    type.mimeType = wxString::FromUTF8(mime.text != nullptr ? mime.text : content.text);
    GFreeText description{g_content_type_get_description(content.text)};
    if (description.text != nullptr) {
        type.description = wxString::FromUTF8(description.text);
    }
    if (GIcon* icon = g_content_type_get_icon(content.text)) {
        if (G_IS_THEMED_ICON(icon)) {
            for (const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
                 names != nullptr && *names != nullptr; ++names) {
                // The names belong to the icon, so they are copied before it is released below.
                type.iconNames.push_back(wxString::FromUTF8(*names));
            }
        }
        g_object_unref(icon);
    }
    GFreeText generic{g_content_type_get_generic_icon_name(content.text)};
    if (generic.text != nullptr) {
        type.iconNames.push_back(wxString::FromUTF8(generic.text));
    }
    return type;
}

std::vector<wxString> FolderIconNames(bool open) {
    if (open) {
        return {"folder-open", "folder"};
    }
    return {"folder"};
}

wxString FolderTypeText() {
    GFreeText description{g_content_type_get_description("inode/directory")};
    return description.text != nullptr ? wxString::FromUTF8(description.text) : wxString("Folder");
}

wxString ExtensionOf(const wxString& path) {
    // Cutting to the last component first keeps a dot in a folder's name out: "/a.b/file" has no
    // extension, "x.tar.gz" has "gz" and ".profile" has "profile".
    const wxString last = path.AfterLast('/');
    const int dot = last.Find('.', true);
    return dot == wxNOT_FOUND ? wxString() : last.Mid(static_cast<std::size_t>(dot) + 1);
}

wxString TypeTextOf(const wxString& path) {
    const wxString extension = ExtensionOf(path);
    if (extension.empty()) {
        const wxString plain = Branding::GetText(1638);
        return plain.empty() ? wxString("File") : plain;
    }
    const FileType type = FileTypeOfName(path.AfterLast('/'));
    if (!type.description.empty()) {
        return type.description;
    }
    const wxString upper = extension.Upper();
    const wxString branded = Branding::FormatString(1637, {upper});
    return branded.empty() ? upper + " File" : branded;
}

}  // namespace brelloc::gui

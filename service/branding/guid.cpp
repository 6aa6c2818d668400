/*
 * Formats a GUID as lower-case hexadecimal text, adding the fourth hyphen after two of the eight
 * trailing bytes.
 */
#include "service/branding/guid.h"

wxString GuidToString(const Guid& guid, bool braces) {
    wxString text = wxString::Format("%08x-%04x-%04x-", guid.data1, guid.data2, guid.data3);
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            text += '-';
        text << wxString::Format("%02x", guid.data4[i]);
    }
    return braces ? "{" + text + "}" : text;
}

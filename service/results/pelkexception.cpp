/*
 * Turns a system error number into message text and builds exceptions from the thread's last
 * error.
 */
#include "service/results/pelkexception.h"

#include <wx/wxcrt.h>

#include "platform/errors.h"

wxString PelkSysErrorException::SystemText(std::uint32_t error) {
    wxString text = wxString::FromUTF8(platform::errorMessageText(error));
    if (text.empty())
        return wxString::Format("unknown error %lx", static_cast<unsigned long>(error));
    // The text follows " Error: " inside a longer message, hence the small letter.
    text[0] = static_cast<wxChar>(wxTolower(text[0]));
    return text;
}

PelkSysErrorException::PelkSysErrorException(Preformatted, const wxString& text)
    : PelkSysErrorException(text, Error{platform::GetLastError()}) {}

/*
 * Logs a failed call with its error code and text, then restores the code, which logging may
 * change.
 */
#include "service/helpers/syserror.h"

#include <wx/log.h>

#include "platform/errors.h"

void LogSystemError(const wxString& message) {
    const platform::DWORD error = platform::GetLastError();
    wxLogError("%s (error %lu: %s)", message, static_cast<unsigned long>(error),
               wxString::FromUTF8(platform::errorMessageText(error)));
    platform::SetLastError(error);
}

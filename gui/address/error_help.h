// The address of the help for a result code: the brand's help template (text 1374) with its
// base (text 1372), the code's detail in English and in the user's language, that language and
// the program's version. The texts fill the address percent-encoded, so that none can add a
// path, a query or a header. Empty when the brand has no template.
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace brelloc::gui {

wxString GetErrorHelpText(std::int32_t code);

}  // namespace brelloc::gui

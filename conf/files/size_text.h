// Sizes and counts as the selection's tabs show them: "1.5 MB", "12,345".
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace brelloc::conf {

wxString SizeText(std::int64_t bytes);
wxString CountText(std::int64_t count);

}  // namespace brelloc::conf

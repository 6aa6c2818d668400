#include "conf/files/size_text.h"

#include <wx/filename.h>
#include <wx/numformatter.h>

namespace brelloc::conf {

wxString SizeText(std::int64_t bytes) {
    return wxFileName::GetHumanReadableSize(wxULongLong(static_cast<std::uint64_t>(bytes)), "0 B",
                                            1, wxSIZE_CONV_TRADITIONAL);
}

wxString CountText(std::int64_t count) {
    return wxNumberFormatter::ToString(static_cast<wxLongLong_t>(count));
}

}  // namespace brelloc::conf

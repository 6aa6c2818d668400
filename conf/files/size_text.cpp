/*
 * Turns byte sizes into text through the GUI's shared formatter, and counts through wxWidgets'
 * locale-aware number formatter.
 */
#include "conf/files/size_text.h"

#include <wx/numformatter.h>

#include "gui/format/display_format.h"

namespace brelloc::conf {

wxString SizeText(std::int64_t bytes) {
    return gui::FormatByteSize(bytes);
}

wxString CountText(std::int64_t count) {
    return wxNumberFormatter::ToString(static_cast<wxLongLong_t>(count));
}

}  // namespace brelloc::conf

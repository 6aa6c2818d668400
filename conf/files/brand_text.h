// The brand's texts as the tabs show them, with the program's own words where the bundle has
// none.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/string.h>

namespace brelloc::conf {

// Text `id`, or `fallback` where the bundle has none.
wxString BrandText(std::uint32_t id, const char* fallback);
// Template `id` with `arguments`, or the template `fallback` where the bundle has none (or its
// template does not take them).
wxString BrandFormat(std::uint32_t id, const char* fallback,
                     const std::vector<wxString>& arguments);

}  // namespace brelloc::conf

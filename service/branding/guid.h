// GUIDs as the brand and the stores write them.
#pragma once

#include <wx/string.h>

#include <cstdint>

// A GUID with the fields of its usual binary form.
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
// 36 lower-case characters, 8-4-4-4-12 with hyphens, in braces when `braces` is set.
wxString GuidToString(const Guid& guid, bool braces);

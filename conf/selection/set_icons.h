// Which of the brand's set icons a backup set shows, by the set's guid: the built-in sets have
// their own, every other set (those the user makes among them) the plain set icon.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace brelloc::conf {

// The plain set icon, and the ids the built-in sets use besides it, in the order a list that
// shows them all holds them.
inline constexpr std::uint32_t kPlainSetIcon = 3034;
inline constexpr std::uint32_t kSetIcons[] = {3032, 3030, 3034, 3029, 3031, 3033, 3068};

// The brand's image id for the set `guid` (any case, braces or none).
std::uint32_t SetIconId(const wxString& guid);

}  // namespace brelloc::conf

// What the window's Save asks before it keeps the changes (nothing selected to back up, a
// selection past the account's quota), what it tells once they are kept on a machine already
// set up, and the key that presses it.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <wx/string.h>

#include "conf/quota/quota_display.h"

class wxWindow;

namespace brelloc::conf {

// The brand's text `id`, else `fallback`.
wxString BrandTextOr(std::uint32_t id, const char* fallback);

enum class SaveQuestion { EmptySelection, OverQuota };

// The questions in the order they are asked; none while the selection is still loading (its
// figures are not known yet).
std::vector<SaveQuestion> QuestionsBeforeSave(bool selectionLoaded, std::int64_t files,
                                              std::int64_t bytes, const QuotaAccount& quota);

// Asks each over `parent` (OK or Cancel, Cancel the default); false at the first Cancel: the
// window stays open and nothing more is saved.
bool AskBeforeSave(wxWindow* parent, const std::vector<SaveQuestion>& questions);

// Tells that the saved selection applies to a machine the service has already set up.
void TellAlreadySetUp(wxWindow* parent);

// The letter after the first single "&" of `label` ("&&" is a plain ampersand), upper-cased:
// Alt and Alt+Shift with it press Save. None without one.
std::optional<wxChar> SaveAcceleratorKey(const wxString& label);

}  // namespace brelloc::conf

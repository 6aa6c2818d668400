// The tabs' save entry points as the closing question reaches them: the Options tab (its pages'
// Save and Undo, answers of the service included) and the backup selection the Sets and Files
// tabs share (its changes stay pending until saved here; a failed save keeps them).
//
// Threads: GUI thread only.
#pragma once

#include <memory>

#include "conf/closing/closing_guard.h"

namespace brelloc::conf {

class OptionsPanel;
class SelectionSession;

std::unique_ptr<UnsavedChanges> OptionsChanges(OptionsPanel& panel);
std::unique_ptr<UnsavedChanges> SelectionChanges(SelectionSession& session);

}  // namespace brelloc::conf

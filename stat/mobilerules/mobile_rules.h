// The mobile network rules before a backup the user starts from the status program: on a live
// mobile link the first matching rule that forbids manual backups stops the start with a
// notice, else the first matching rule that warns asks first. The rules come from the process's
// shared copy of the configuration, loaded (and watched for changes) only once a mobile link
// is up.
//
// Threads: StartManualBackupUnderRules and the dialogs on the GUI thread; the link and the
// rules are read on the store worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/helpers/networkrules.h"

class ConfigurationStore;
class wxDialog;
class wxWindow;

namespace brelloc::gui {
class StoreWorker;
}

namespace brelloc::stat {

enum class ManualBackupVerdict { Start, Refuse, Ask };

// The rules in their stored order against the link's carrier and bearer bits.
ManualBackupVerdict ManualBackupRuleVerdict(const std::vector<NetworkRule>& rules,
                                            std::uint32_t carrier, std::uint32_t bearer);

// The program's copy of conf.dat (read-only); null while none could be read.
std::shared_ptr<const ConfigurationStore> SharedConfiguration();
// At exit: the copy goes and its monitor is stopped.
void ReleaseSharedConfiguration();

// Runs `start` on the GUI thread once the rules let the backup go; `runModal` shows a box.
// `owner`, asked on the GUI thread once the rules were read, gives the boxes' window; null when
// the program is ending, and then nothing is shown nor started.
void StartManualBackupUnderRules(gui::StoreWorker& worker, std::function<wxWindow*()> owner,
                                 std::function<int(wxDialog&)> runModal,
                                 std::function<void()> start);

}  // namespace brelloc::stat

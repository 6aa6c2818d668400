/*
 * Decides whether a backup the user starts may go ahead on the current mobile link, and carries
 * that decision from the store worker to the GUI. A worker task reads the link, takes the shared
 * configuration if the link is live, and turns its rules into a verdict. The verdict then travels
 * in a queued GUI callback, which shows a notice or a question, or runs the start directly. The
 * worker and the release at exit reach the same lazily built store.
 */
#include "stat/mobilerules/mobile_rules.h"

#include <wx/app.h>

#include "gui/storeworker/store_worker.h"
#include "gui/widgets/alert_box.h"
#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/selection/configuration_store.h"
#include "shell/confstore/shared_store.h"

namespace brelloc::stat {
namespace {

confstore::SharedStore<ConfigurationStore>& sharedStore() {
    // Created on first use and never deleted, so no static destructor runs for it at exit; the
    // held copy goes through ReleaseSharedConfiguration instead.
    static auto* store = new confstore::SharedStore<ConfigurationStore>(
        platform::serviceConfigDir(), []() -> std::shared_ptr<const ConfigurationStore> {
            // Read-only, without the file-system selection: only the rules are asked for.
            auto loaded = std::make_shared<ConfigurationStore>(true, true);
            // A configuration that did not load is handed over as null, so callers see no copy
            // rather than an empty one.
            return loaded->Loaded() ? loaded : nullptr;
        });
    return *store;
}

}  // namespace

ManualBackupVerdict ManualBackupRuleVerdict(const std::vector<NetworkRule>& rules,
                                            std::uint32_t carrier, std::uint32_t bearer) {
    // Any applying rule that forbids stops the start, any that warns asks.
    const std::optional<NetworkRule> rule = RuleInForce(rules, carrier, bearer);
    if (!rule) {
        return ManualBackupVerdict::Start;
    }
    // Refusal is tested before the warning: a rule with allowManualBackups false and
    // warnManualBackups true gives Refuse, not Ask.
    if (!rule->allowManualBackups) {
        return ManualBackupVerdict::Refuse;
    }
    return rule->warnManualBackups ? ManualBackupVerdict::Ask : ManualBackupVerdict::Start;
}

std::shared_ptr<const ConfigurationStore> SharedConfiguration() {
    return sharedStore().Get();
}

void ReleaseSharedConfiguration() {
    sharedStore().Release();
}

void StartManualBackupUnderRules(gui::StoreWorker& worker, std::function<wxWindow*()> owner,
                                 std::function<int(wxDialog&)> runModal,
                                 std::function<void()> start) {
    worker.Post([owner = std::move(owner), runModal = std::move(runModal),
                 start = std::move(start)] {
        // Start stands unless a live link and a readable configuration say otherwise, so a failed
        // load does not block the backup.
        ManualBackupVerdict verdict = ManualBackupVerdict::Start;
        const MobileBroadbandState link;
        if (link.live) {
            // The shared pointer keeps the configuration alive while its rules are read by
            // reference.
            if (const auto store = SharedConfiguration()) {
                verdict = ManualBackupRuleVerdict(store->networkRules, link.carrier, link.bearer);
            }
        }
        // The callbacks are copied into the GUI event, because this worker task may be finished
        // and destroyed before the event runs.
        wxTheApp->CallAfter([owner, runModal, start, verdict] {
            wxWindow* parent = owner();
            if (parent == nullptr) {
                return;  // the program is ending
            }
            if (verdict == ManualBackupVerdict::Refuse) {
                gui::AlertBox box(parent, Branding::GetText(20216), Branding::GetText(20215),
                                  gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::Ok);
                runModal(box);
                return;
            }
            if (verdict == ManualBackupVerdict::Ask) {
                gui::AlertBox box(parent, Branding::GetText(20218), Branding::GetText(20217),
                                  gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::YesNo);
                // Any answer other than Yes, closing the box included, leaves the backup
                // unstarted.
                if (runModal(box) != wxID_YES) {
                    return;
                }
            }
            start();
        });
    });
}

}  // namespace brelloc::stat

// The wizard's seeding page: the attached seeding disks, every one checked at first. It is
// offered (as the last page) while the sign-in switched seeding on and a seeding disk is
// attached; its list follows the disks as they come and go. Finish hands the checked disks to
// the service, which marks them and records them as this machine's seeding targets, and only
// then lets the wizard finish; nothing checked asks for a disk and stays.
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxStaticText;

namespace brelloc::conf {

class SeedDisksPanel;

class SeedingPage : public WizardPagePanel {
public:
    explicit SeedingPage(ConfigWizard* wizard);

    // The sign-in's seeding mode (0: no seeding).
    void SetSeedingMode(std::uint8_t mode);
    SeedDisksPanel* Disks() const { return m_disks; }
    wxStaticText* Status() const { return m_status; }

    bool LeaveForward() override;
    void Entered() override;

private:
    void UpdateOffer();

    SeedDisksPanel* m_disks = nullptr;
    wxStaticText* m_status = nullptr;
    std::uint8_t m_mode = 0;
    bool m_recorded = false;  // the service took the checked disks
};

}  // namespace brelloc::conf

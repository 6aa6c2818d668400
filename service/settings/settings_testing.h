// Test fixture of the settings tests: a private root that moves every registry hive and
// folder (BRELLOC_ROOT), with the accessor families' sections made in it and deleted after.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/locations.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/throttle.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/testing.h"

class SettingsTestRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        ResetSettingsFoldersForTesting();
        ResetThrottleCacheForTesting();
        OptionsSettings::Init();
        SchedulingSettings::Init();
        CacheSettings::Init();
        UserInfoSettings::Init();
        StateSettings::Init();
    }
    void TearDown() override {
        OptionsSettings::Shutdown();
        SchedulingSettings::Shutdown();
        CacheSettings::Shutdown();
        UserInfoSettings::Shutdown();
        StateSettings::Shutdown();
        ::unsetenv(platform::kLocationRootVariable);
    }

    testing_support::TempDir m_root;
};

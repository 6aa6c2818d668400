// What the module reads of the configuration "conf.dat": the file-system selection, the
// exclusions and the selected backup sets (the marks), and the mobile network rules (restores),
// loaded read-only as one copy for the whole process and loaded again after the configuration
// folder changes (shell/confstore). The module's last release drops the copy and stops its monitor;
// the next question loads it anew.
//
// Thread safety: a copy is never changed once loaded; every function may be called from any
// thread, ReleaseSharedConfiguration only when no question is being answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/helpers/networkrules.h"
#include "service/selection/backup_set.h"

struct sqlite3;

namespace Shell {

struct ShellConfiguration {
    std::unordered_map<std::string, std::uint32_t> selection;  // folder -> selection flags
    std::unordered_set<std::string> exclusions;
    std::vector<BackupSet> sets;            // the selected ones
    std::vector<NetworkRule> networkRules;  // in their stored order, without their names

    // Whether the backup takes `path`: it is not excluded by default, its exclusions do not
    // name it, no selected set that excludes files contains it, and the file-system selection
    // takes it (its own entry marked or recursive, or the nearest recorded folder above it
    // recursive) or a selected set does (its folders and rules).
    bool Takes(const std::string& path) const;

private:
    bool SelectionTakes(const std::string& path) const;
};

// conf.dat read in one read transaction; null when it cannot be opened or read whole (a
// half-read selection would mark files the backup does not take).
std::shared_ptr<const ShellConfiguration> LoadShellConfiguration(const std::filesystem::path& file);

// The mobile network rule in force for a restore: none without a live mobile link, or without
// an applying rule.
std::optional<NetworkRule> RestoreRuleInForce();

// The process's copy of the service's conf.dat, loaded on first use; null while none could be
// read.
std::shared_ptr<const ShellConfiguration> GetSharedConfiguration();
void ReleaseSharedConfiguration();

// A store file opened read-only for one thread: nothing is created, and no lock of the
// library's own is taken around each call; null when it cannot be opened.
sqlite3* OpenStoreReadOnly(const std::filesystem::path& file);

}  // namespace Shell

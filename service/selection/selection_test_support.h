// What the selection tests share: a real directory tree to select from, a default-exclusion
// tree and hooks the test controls, restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "service/selection/configuration_store.h"
#include "service/selection/default_exclusions.h"
#include "service/selection/selection_hooks.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"

inline wxString W(const std::filesystem::path& p) {
    return wxString::FromUTF8(p.string());
}

inline void WriteFile(const std::filesystem::path& p, std::size_t size) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// Output of the sqlite3 shell for `sql` on the database file `path`; the statement goes in on
// standard input, so no quoting is needed.
inline std::string Sqlite3File(const std::filesystem::path& path, const std::string& sql) {
    testing_support::TempDir dir;
    std::filesystem::path script = dir.path() / "statement.sql";
    std::ofstream(script) << sql << ";\n";
    return testing_support::runCommand("sqlite3 -batch '" + path.string() + "' < '" +
                                       script.string() + "'");
}

// The same on conf.dat.
inline std::string ConfSql(const std::string& sql) {
    return Sqlite3File(ConfigurationFilePath(), sql);
}

// A private settings and data root, hooks of the test's choosing, and a default-exclusion
// tree that excludes only what `defaultExcluded` lists.
class SelectionTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        SetSelectionHooks({});
        DefaultExclusionHolder().SetFactory([this] {
            auto* tree = new BackupFilesystem(1);
            for (const wxString& p : defaultExcluded)
                tree->SetFlags(p, kSelMarked | kSelRecursive);
            return tree;
        });
    }
    void TearDown() override {
        DefaultExclusionHolder().SetFactory([] { return BuildDefaultExclusionFilesystem(false); });
        SetSelectionHooks({});
        SettingsTestRoot::TearDown();
    }

    std::vector<wxString> defaultExcluded;
};

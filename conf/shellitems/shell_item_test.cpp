/*
 * Checks the name helpers against tables, the item records against a temporary file and a folder
 * that counts its questions, and the desktop folder against a made-up mount table. The icon list
 * is one per process, so AskedIcons swaps its loader for the length of a test and records the
 * names asked; no name is found, and the indexes come out as -1. Tests that ask for file types
 * call LoadMimeCaches first, and wxInitializer is declared ahead of AskedIcons so that the toolkit
 * outlives it.
 */
#include "conf/shellitems/shell_item.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#if defined(BRELLOC_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <map>
#include <string>

#include "conf/shellitems/desktop_folder.h"
#include "gui/icons/file_types.h"
#include "gui/icons/system_image_list.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

using gui::ExtensionOf;
using gui::FileTypeOfName;
using gui::FolderTypeText;
using gui::SystemImageList;
using gui::TypeTextOf;

// GIO reads shared-mime-info into caches of its own on the first question and keeps them until
// the process ends, unreachable by the leak checker's count: asked once here, outside it.
void LoadMimeCaches() {
    // A static, so the question is put once per process however many tests call this. The leak
    // checker is off only until the lambda returns, and leaks made by the tests themselves still
    // count.
    static const bool loaded = [] {
#if defined(BRELLOC_ASAN)
        __lsan::ScopedDisabler mimeCaches;
#endif
        return !FileTypeOfName("x.pdf").mimeType.empty();
    }();
    ASSERT_TRUE(loaded) << "shared-mime-info knows PDF files";
}

// The icon names asked of the theme, which has none of them here (no display).
struct AskedIcons {
    std::vector<wxString> names;
    AskedIcons() {
        // The lambda holds this object's address, so the object must stay where it is until its
        // destructor takes the loader out. An empty bitmap means the name was not found, which
        // sends the search on to the next name.
        SystemImageList::Get().SetLoaderForTesting([this](const wxString& name, int) {
            names.push_back(name);
            return wxBitmap();
        });
    }
    ~AskedIcons() { SystemImageList::Get().SetLoaderForTesting(nullptr); }
};

TEST(ShellItemNames, ParsingNamesDisplayNamesAndTypes) {
    LoadMimeCaches();
    // With four class ids three are cut and "::{D}\/srv" is left, which still leads with "::" and
    // so gives nothing. The last two rows show that the 3-character minimum applies only behind a
    // class id.
    const std::pair<const char*, const char*> parsing[] = {
        {"/home/ann/report.pdf", "/home/ann/report.pdf"},
        {"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\/home/ann", "/home/ann"},
        {"::{A}\\::{B}\\/srv/data", "/srv/data"},
        {"::{A}\\::{B}\\::{C}\\/srv", "/srv"},
        {"::{A}\\::{B}\\::{C}\\::{D}\\/srv", ""},  // a fourth class id: no path
        {"::{A}", ""},                             // nothing behind the class id
        {"::{A}\\/x", ""},                         // less than 3 characters remain
        {"/x", "/x"},                              // no class id: as it is
        {"/", "/"},
    };
    for (const auto& [name, path] : parsing) {
        EXPECT_EQ(wxString(path), PathOfParsingName(name)) << name;
    }
    const std::pair<const char*, const char*> display[] = {
        {"server\\share", "server (share)"},
        {"a\\b\\c", "a\\b (c)"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [text, shown] : display) {
        EXPECT_EQ(wxString(shown), DisplayNameFromPath(text)) << text;
    }
    const std::pair<const char*, const char*> last[] = {
        {"/home/ann/report.pdf", "report.pdf"}, {"/media/usb/", "usb"}, {"/", "/"}, {"x", "x"}};
    for (const auto& [path, name] : last) {
        EXPECT_EQ(wxString(name), LastComponent(path)) << path;
    }
    // A dot in a folder's name, as in "/a.b/report", gives no extension, only the part after the
    // last dot counts, and a leading dot is taken like another.
    const std::pair<const char*, const char*> extensions[] = {{"/a/report.pdf", "pdf"},
                                                              {"/a.b/report", ""},
                                                              {"/a/archive.tar.gz", "gz"},
                                                              {"/a/.profile", "profile"}};
    for (const auto& [path, extension] : extensions) {
        EXPECT_EQ(wxString(extension), ExtensionOf(path)) << path;
    }

    EXPECT_EQ("application/pdf", FileTypeOfName("report.pdf").mimeType);
    EXPECT_FALSE(FileTypeOfName("report.pdf").description.empty());
    EXPECT_TRUE(FileTypeOfName("report.xyzq").mimeType.empty());
    // Without a known type the text is built from the extension in capitals, or is plain "File"
    // when there is none.
    EXPECT_EQ("File", TypeTextOf("/home/ann/README"));
    EXPECT_EQ("XYZQ File", TypeTextOf("/home/ann/data.xyzq"));
    EXPECT_EQ(FileTypeOfName("x.pdf").description, TypeTextOf("/nowhere/report.pdf"));
}

TEST(ShellItemRecords, APathsIconsComeFromItsNameAloneAndDetailsOnFirstUse) {
    LoadMimeCaches();
    wxInitializer toolkit;
    AskedIcons asked;
    testing_support::TempDir dir;
    // Never made: the icons need no file.
    ShellItem missing = ShellItem::FromPath((dir.path() / "report.pdf").string());
    // FromPath itself asks for the icons, so names are recorded before a getter is called. The
    // order matters: the type's own icon first, the generic one last.
    ASSERT_FALSE(asked.names.empty());
    EXPECT_EQ("application-pdf", asked.names.front());
    EXPECT_EQ("text-x-generic", asked.names.back()) << "the last resort";
    EXPECT_EQ(-1, missing.GetIconIndex()) << "the theme has none here";
    EXPECT_EQ("report.pdf", missing.GetDisplayName());
    EXPECT_EQ(0, missing.GetSize()) << "a file that is not there";
    EXPECT_FALSE(missing.NotAFileSystemItem());
    EXPECT_TRUE(missing.HasSubfolders()) << "a path's item may hold folders";

    const std::string file = (dir.path() / "notes.txt").string();
    testing_support::writeWhole(file, std::string(1234, 'x'));
    ShellItem notes = ShellItem::FromPath(file);
    EXPECT_EQ(1234, notes.GetSize());
    // The clock gives whole seconds, so they are scaled to milliseconds; two minutes of slack
    // cover that rounding and a slow run.
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr)) * 1000;
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(notes.GetModified()), 120000.0);
    EXPECT_FALSE(notes.IsCompressed());
    testing_support::writeWhole(file, std::string(10, 'x'));
    EXPECT_EQ(1234, notes.GetSize()) << "worked out once, then kept";
    // The copy takes along the details already read. The name set on it must not show in the
    // original, whose own name is worked out only afterwards.
    ShellItem copy = notes;
    EXPECT_EQ(1234, copy.GetSize());
    copy.SetDisplayNameFromPath("server\\share");
    EXPECT_EQ("server (share)", copy.GetDisplayName());
    EXPECT_EQ("notes.txt", notes.GetDisplayName()) << "a copy is a record of its own";
    EXPECT_EQ(FileTypeOfName("notes.txt").description, notes.GetTypeText());
    // The folder's type comes from the directory attribute on disk; the path with ".d" added does
    // not exist, so its attributes are 0 and its name decides.
    EXPECT_EQ(FolderTypeText(), ShellItem::FromPath(dir.path().string()).GetTypeText());
    EXPECT_NE(FolderTypeText(), ShellItem::FromPath(file + ".d").GetTypeText());
}

// A folder that answers from a table and counts the questions.
class TableFolder : public ShellFolder {
public:
    std::map<wxString, wxString> parsing;
    // Mutable because the overrides that count are const.
    mutable int asked = 0;

    std::optional<wxString> ParsingName(const wxString& id) const override {
        ++asked;
        const auto found = parsing.find(id);
        if (found == parsing.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    wxString DisplayName(const wxString& id) const override {
        ++asked;
        return "shown " + id;
    }
    std::vector<wxString> IconNames(const wxString&, bool open) const override {
        ++asked;
        return {open ? "folder-open" : "folder"};
    }
    std::optional<ItemDetails> Details(const wxString& id) const override {
        ++asked;
        // The tests leave this id out of `parsing` too, so both its path and its details fail.
        if (id == "broken") {
            return std::nullopt;
        }
        return ItemDetails{77, 1000, kCompressedAttribute};
    }
    // Not counted: ShellItem passes this question on at each call and keeps no answer.
    bool HasSubfolders(const wxString& id) const override { return id == "tree"; }
};

TEST(ShellItemRecords, AFoldersItemAsksItsFolderOnceForEachField) {
    LoadMimeCaches();
    wxInitializer toolkit;
    AskedIcons asked;
    auto folder = std::make_shared<TableFolder>();
    folder->parsing["tree"] = "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\/home/ann/tree";
    folder->parsing["virtual"] = "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
    ShellItem tree(folder, "tree");
    EXPECT_EQ("/home/ann/tree", tree.GetPath()) << "the path behind the class id";
    EXPECT_EQ("shown tree", tree.GetDisplayName());
    EXPECT_EQ(77, tree.GetSize());
    EXPECT_EQ(1000, tree.GetModified());
    EXPECT_TRUE(tree.IsCompressed());
    EXPECT_TRUE(tree.HasSubfolders());
    EXPECT_EQ((std::vector<wxString>{"folder", "folder-open"}), asked.names);
    // Five by now: one parsing name, one display name, two icon lists and one set of details,
    // which also served GetModified and IsCompressed.
    const int questions = folder->asked;
    tree.GetPath();
    tree.GetDisplayName();
    tree.GetIconIndex();
    tree.GetOpenIconIndex();
    tree.GetSize();
    EXPECT_EQ(questions, folder->asked) << "each field is asked once";

    // Its parsing name is a lone class id, which leaves an empty path and marks the item as
    // outside the file system.
    ShellItem virtualItem(folder, "virtual");
    EXPECT_TRUE(virtualItem.GetPath().empty());
    EXPECT_TRUE(virtualItem.NotAFileSystemItem());
    EXPECT_FALSE(virtualItem.HasSubfolders());
    ShellItem broken(folder, "broken");
    EXPECT_TRUE(broken.NotAFileSystemItem()) << "the folder could not name it";
    EXPECT_EQ(0, broken.GetSize());
    EXPECT_FALSE(broken.IsCompressed());
}

TEST(DesktopItems, HomeUserFoldersAndTheVolumesAPersonKeepsFilesOn) {
    wxInitializer toolkit;
    AskedIcons asked;
    DesktopFolder::Sources sources;
    sources.home = "/home/ann";
    // Music is listed before Docs but expected after it, so keeping the source order would fail.
    sources.userDirs = {{"XDG_MUSIC_DIR", "/home/ann/Music"},
                        {"XDG_DESKTOP_DIR", "/home/ann"},  // the home itself: once
                        {"XDG_DOCUMENTS_DIR", "/home/ann/Docs"},
                        {"XDG_VIDEOS_DIR", "/home/ann/Gone"}};
    sources.exists = [](const wxString& path) { return path != "/home/ann/Gone"; };
    // Of the nine mounts three are expected: "/", the stick at its first mount point and the
    // share. "/boot/efi" is left out although its drive type is fixed, so the type alone does not
    // decide.
    sources.mounts = platform::parseMountInfo(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /proc rw - proc proc rw\n"
        "24 22 0:5 / /dev/shm rw - tmpfs tmpfs rw\n"
        "25 22 8:2 / /boot/efi rw - vfat /dev/sda2 rw\n"
        "26 22 8:17 / /media/ann/USB rw - vfat /dev/sdb1 rw\n"
        "27 22 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n"  // a folder of a volume shown already
        "28 22 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
        "29 22 8:17 / /mnt/again rw - vfat /dev/sdb1 rw\n"  // the same volume again
        "30 22 0:6 / /tmp rw - tmpfs tmpfs rw\n");
    sources.driveType = [](const platform::MountEntry& mount) {
        if (mount.fsType == "proc") {
            return platform::DRIVE_UNKNOWN;
        }
        if (mount.fsType == "tmpfs") {
            return platform::DRIVE_RAMDISK;
        }
        if (mount.fsType == "nfs4") {
            return platform::DRIVE_REMOTE;
        }
        return mount.source == "/dev/sdb1" ? platform::DRIVE_REMOVABLE : platform::DRIVE_FIXED;
    };
    // Only the stick has a label, and it wins over the mount point's "USB"; with an empty one the
    // share is named by its last component.
    sources.label = [](const platform::MountEntry& mount) {
        return mount.source == "/dev/sdb1" ? std::string("STICK") : std::string();
    };
    auto desktop = DesktopFolder::Make(sources);
    struct Row {
        const char* path;
        const char* name;
        const char* icon;
    };
    const Row rows[] = {
        {"/home/ann", "Home", "user-home"},
        {"/home/ann/Docs", "Docs", "folder-documents"},
        {"/home/ann/Music", "Music", "folder-music"},
        {"/", "File System", "drive-harddisk"},
        {"/media/ann/USB", "STICK", "drive-removable-media"},
        {"/mnt/share", "share", "folder-remote"},
    };
    std::vector<ShellItem> items = desktop->Items();
    // An assert, since the loop below indexes rows by the items' count.
    ASSERT_EQ(std::size(rows), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(rows[i].path, items[i].GetPath());
        EXPECT_EQ(rows[i].name, items[i].GetDisplayName());
        EXPECT_EQ(rows[i].icon, desktop->IconNames(rows[i].path, false).front());
        EXPECT_FALSE(items[i].NotAFileSystemItem());
    }
    EXPECT_FALSE(desktop->ParsingName("/elsewhere"));
}

}  // namespace
}  // namespace brelloc::conf

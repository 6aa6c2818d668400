// The items' icons from the GTK icon theme on a virtual display: the desktop's top items and
// files of a few types in a list as the program's tabs show them; a screenshot in
// screenshots/conf/shellitems/ of the build folder.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "conf/shellitems/desktop_folder.h"
#include "conf/shellitems/item_look.h"
#include "conf/shellitems/shell_item.h"
#include "gui/icons/file_types.h"
#include "gui/icons/system_image_list.h"
#include "gui/testing/display.h"
#include "testing/support/testing.h"

namespace {

using brelloc::conf::DesktopFolder;
using brelloc::conf::ShellItem;
using brelloc::gui::SystemImageList;

// Indexes are compared rather than pictures: equal indexes mean the same loaded icon, so two PDF
// paths must agree and the unknown type must end on the generic icon. The list that follows is
// drawn for the screenshot and checked for rows without an icon.
TEST(Icons, FromTheThemeOnceEachAndShownInAList) {
    SystemImageList& icons = SystemImageList::Get();
    const int pdf = ShellItem::FromPath("/nowhere/report.pdf").GetIconIndex();
    const int text = ShellItem::FromPath("/nowhere/notes.txt").GetIconIndex();
    const int unknown = ShellItem::FromPath("/nowhere/data.xyzq").GetIconIndex();
    ASSERT_GE(pdf, 0) << "the theme has an icon for PDF files";
    EXPECT_GE(text, 0);
    EXPECT_GE(unknown, 0) << "the generic file icon";
    EXPECT_NE(pdf, unknown);
    const int count = icons.Count();
    EXPECT_EQ(pdf, ShellItem::FromPath("/elsewhere/other.pdf").GetIconIndex());
    EXPECT_EQ(count, icons.Count()) << "an icon is loaded once";
    EXPECT_EQ(-1, icons.IndexOf({"no-such-icon-anywhere"}));
    // A missing name is passed over for the next one, which is the last resort FromPath adds,
    // hence the same index as the unknown type.
    EXPECT_EQ(unknown, icons.IndexOf({"no-such-icon-anywhere", "text-x-generic"}));

    auto* frame = new wxFrame(nullptr, wxID_ANY, "Items", wxDefaultPosition, wxSize(620, 420));
    auto* list = new wxListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    list->SetImageList(icons.Images(), wxIMAGE_LIST_SMALL);
    list->AppendColumn("Name", wxLIST_FORMAT_LEFT, 200);
    list->AppendColumn("Path", wxLIST_FORMAT_LEFT, 200);
    list->AppendColumn("Type", wxLIST_FORMAT_LEFT, 180);
    auto desktop = DesktopFolder::Read();
    std::vector<ShellItem> items = desktop->Items();
    ASSERT_FALSE(items.empty()) << "the file system's root at least";
    // None of these need exist: the icons come from the names, and the type text falls back to the
    // name when the disk gives no attributes.
    for (const char* path : {"/nowhere/report.pdf", "/nowhere/notes.txt", "/nowhere/photo.png",
                             "/nowhere/song.mp3", "/nowhere/data.xyzq", "/nowhere/README"}) {
        items.push_back(ShellItem::FromPath(path));
    }
    for (ShellItem& item : items) {
        // InsertItem fills column 0 alone and returns the row that the other two columns are
        // written to.
        const long row =
            list->InsertItem(list->GetItemCount(), item.GetDisplayName(), item.GetIconIndex());
        list->SetItem(row, 1, item.GetPath());
        list->SetItem(row, 2, item.GetTypeText());
        EXPECT_GE(item.GetIconIndex(), 0) << item.GetPath();
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    brelloc::guitesting::Screenshot(frame, "conf/shellitems/list");
    // Destroying the frame takes the list and sizer with it; the icon list was only lent through
    // SetImageList and stays.
    frame->Destroy();
}

// What the lists draw for a row: a desktop item's own icon and name, a folder's and a file's
// from the theme, an executable without a type its own (on disk; a backed-up row by its name).
TEST(Icons, EachKindOfRowLooksAsTheDesktopShowsIt) {
    using brelloc::conf::ItemKind;
    using brelloc::conf::ItemLookOf;
    SystemImageList& icons = SystemImageList::Get();
    testing_support::TempDir dir;
    const wxString base = wxString::FromUTF8(dir.path().string());
    testing_support::writeWhole(dir.path() / "tool", "#!/bin/sh\n");
    // Neither "tool" nor "plain" has an extension, so the name gives no type and the disk is
    // asked; the execute bits are then the one difference that counts.
    ASSERT_EQ(0, ::chmod((dir.path() / "tool").c_str(), 0755));
    testing_support::writeWhole(dir.path() / "plain", "data\n");
    auto desktop = DesktopFolder::Read();
    ASSERT_FALSE(desktop->Entries().empty());
    // The first entry is whatever this machine offers, so the expected look is taken from the
    // entry itself rather than written down.
    const DesktopFolder::Entry& top = desktop->Entries().front();
    ShellItem topItem(desktop, top.path);
    const int executable = brelloc::conf::ThemeIcon({"application-x-executable", "system-run"});
    ASSERT_GE(executable, 0) << "the theme has an executable's icon";
    // Expected icons come from other paths of the same type, such as "/x/a.pdf" for "report.pdf",
    // because the index numbers are not fixed in advance. "tool" appears under two kinds: the kept
    // looks are keyed by path and kind, so the second row does not get the first one's answer.
    const struct {
        wxString path;
        ItemKind kind;
        int icon;
        wxString name;
    } cases[] = {
        {top.path, ItemKind::Folder, topItem.GetIconIndex(), top.displayName},
        {"/nowhere/letters", ItemKind::Folder, icons.IndexOf(brelloc::gui::FolderIconNames(false)),
         "letters"},
        {"/nowhere/report.pdf", ItemKind::File, ShellItem::FromPath("/x/a.pdf").GetIconIndex(),
         "report.pdf"},
        {base + "/tool", ItemKind::File, executable, "tool"},
        {base + "/plain", ItemKind::File, ShellItem::FromPath("/x/plain").GetIconIndex(), "plain"},
        // A row of the backup is drawn from its name: the disk's file of that name is not asked.
        {base + "/tool", ItemKind::StoredFile, ShellItem::FromPath("/x/plain").GetIconIndex(),
         "tool"},
    };
    for (const auto& c : cases) {
        const brelloc::conf::ItemLook look = ItemLookOf(c.path, c.kind);
        EXPECT_GE(look.icon, 0) << c.path;
        EXPECT_EQ(c.icon, look.icon) << c.path;
        EXPECT_EQ(c.name, look.name) << c.path;
    }
    // Guards the cases above: were both icons the same, "tool" would pass without the executable
    // check.
    EXPECT_NE(executable, ItemLookOf(base + "/plain", ItemKind::File).icon);
    EXPECT_EQ(icons.IndexOf(brelloc::gui::FolderIconNames(true)),
              ItemLookOf("/nowhere/letters", ItemKind::Folder).openIcon);
}

}  // namespace

// The tests open windows and need a theme, so they start through the window test runner instead of
// gtest's own main.
int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "Icons", std::chrono::milliseconds{0});
}

// The file list of the Sets tab: the files the chosen set matches, each in its own folder, as
// the Files tab's list shows a folder's (check boxes, types, a sort the worker carries out).
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "conf/files/file_list.h"

namespace brelloc::conf {

class SetFileList : public FileList {
public:
    SetFileList(wxWindow* parent, StateOf stateOf);

    // Shows a set's list as the worker handed it over (`result.setFiles`); `sorted` as
    // FileList::Show has it.
    void ShowSet(const SelectionResult& result, bool sorted);
    // The guid of the set shown; empty when none.
    const wxString& Set() const { return Folder(); }
    // The folder of the row's file, and its path; empty outside the rows.
    wxString FolderOf(long row) const;
    wxString FilePath(long row) const;
    // The same of a row of the list shown.
    wxString FolderOf(const ScanFileRow& file) const;
    wxString FilePath(const ScanFileRow& file) const;
    // The box drawn beside the row's file (CheckImage); -1 for none.
    int Box(long row) const { return OnGetItemImage(row); }

protected:
    wxString OnGetItemText(long item, long column) const override;

private:
    std::shared_ptr<const std::map<std::uint32_t, wxString>> m_folders;
};

}  // namespace brelloc::conf

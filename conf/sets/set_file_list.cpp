/*
 * Finds the folder and full path of files gathered from many folders. ShowSet keeps the result's
 * map of folder ids to paths, and FolderOf looks a row's parentId up in it; FilePath and the
 * folder column build on that. The map is replaced before the rows are shown, so that drawing them
 * does not look their ids up in the previous one.
 */
#include "conf/sets/set_file_list.h"

namespace brelloc::conf {

SetFileList::SetFileList(wxWindow* parent, StateOf stateOf) : FileList(parent, std::move(stateOf)) {
    SetName("setfilelist");
    // Each row names its own folder here.
    SetColumnWidth(kFolder, 160);
}

void SetFileList::ShowSet(const SelectionResult& result, bool sorted) {
    m_folders = result.folderPaths;
    Show(result.folder, result.files, sorted);
}

wxString SetFileList::FolderOf(long row) const {
    const ScanFileRow* file = Row(row);
    return file == nullptr ? wxString() : FolderOf(*file);
}

wxString SetFileList::FilePath(long row) const {
    const ScanFileRow* file = Row(row);
    return file == nullptr ? wxString() : FilePath(*file);
}

wxString SetFileList::FolderOf(const ScanFileRow& file) const {
    if (!m_folders) {
        return wxString();
    }
    const auto found = m_folders->find(file.parentId);
    if (found == m_folders->end()) {
        return wxString();
    }
    wxString folder = found->second;
    // "/home/" becomes "/home", while the root "/" keeps its slash.
    if (folder.length() > 1 && folder.EndsWith("/")) {
        folder.RemoveLast();
    }
    return folder;
}

wxString SetFileList::FilePath(const ScanFileRow& file) const {
    const wxString folder = FolderOf(file);
    return folder.empty() ? wxString() : JoinedPath(folder, file.name);
}

wxString SetFileList::OnGetItemText(long item, long column) const {
    return column == kFolder ? FolderOf(item) : FileList::OnGetItemText(item, column);
}

}  // namespace brelloc::conf

#include "conf/selection/selection_requests.h"

#include <algorithm>

namespace brelloc::conf {

wxDEFINE_EVENT(wxEVT_SELECTION_RESULT, SelectionResultEvent);

namespace {

// Progress phases the status bar names.
constexpr int kProgressSelecting = 6;
constexpr int kProgressScanning = 4;
constexpr int kProgressQuota = 9;
constexpr int kProgressCounting = 7;
constexpr int kProgressSorting = 11;

// The worker's record of a file list the windows were last given: what a sort reorders. A
// folder's and a set's are kept apart (the two tabs show one each).
struct ShownList {
    wxString folder;  // or the set's guid
    FileRows rows;
    int sortCode = -1;  // the order last asked; -1: as read
    std::shared_ptr<const std::map<std::uint32_t, wxString>> folderPaths;  // a set's
};

struct ShownLists {
    ShownList folder;
    ShownList set;
};

// The folder of each of `rows`, by id; a folder the cache no longer holds is left out.
std::shared_ptr<const std::map<std::uint32_t, wxString>> FolderPathsOf(
    FileSelectionModel& model, const std::vector<ScanFileRow>& rows) {
    auto paths = std::make_shared<std::map<std::uint32_t, wxString>>();
    for (const ScanFileRow& row : rows) {
        if (paths->count(row.parentId) == 0) {
            const std::optional<PathEntry> folder = model.Cache().GetPathEntry(row.parentId);
            paths->emplace(row.parentId, folder ? folder->path : wxString());
        }
    }
    return paths;
}

// A set's list of files, with their folders, as a result of `kind`.
std::shared_ptr<SelectionResult> SetFilesResult(
    RequestKind kind, const wxString& guid, FileRows rows,
    std::shared_ptr<const std::map<std::uint32_t, wxString>> paths) {
    auto result = std::make_shared<SelectionResult>();
    result->kind = kind;
    result->folder = guid;
    result->setFiles = true;
    result->files = std::move(rows);
    result->folderPaths = std::move(paths);
    return result;
}

// Posts `rows`, the first page of `folder`'s files, as a file list to show before the rest.
void PostFirstPage(wxEvtHandler& sink, const wxString& folder, FileRows rows) {
    auto first = std::make_shared<SelectionResult>();
    first->kind = RequestKind::RefreshFileList;
    first->folder = folder;
    first->files = std::move(rows);
    first->firstPage = true;
    PostSelectionResult(sink, std::move(first));
}

// The folder's row when its files are in the scan cache.
std::optional<PathEntry> ListedFolder(FileSelectionModel& model, const wxString& folder) {
    std::optional<PathEntry> entry = model.Cache().FindPath(folder);
    if (entry && (entry->scanState & kFilesListed) == 0) {
        entry.reset();
    }
    return entry;
}

// The files of `folder` from the scan cache: when there are more than a
// page and `paged` is not yet, the first page is posted at once (so the list paints before the rest
// is read); null when the folder is not in the cache or `stop` is raised after the first page (a
// newer list is on its way, and the page stays shown until it comes).
FileRows ReadFileList(FileSelectionModel& model, wxEvtHandler& sink, const wxString& folder,
                      std::atomic<bool>* stop, bool paged = false) {
    const std::optional<PathEntry> entry = ListedFolder(model, folder);
    if (!entry) {
        return nullptr;
    }
    if (paged) {
        return std::make_shared<const std::vector<ScanFileRow>>(
            model.Cache().GetFolderFiles(entry->id));
    }
    auto page = std::make_shared<std::vector<ScanFileRow>>(
        model.Cache().GetFolderFiles(entry->id, kFileListPage + 1));
    if (page->size() <= kFileListPage) {
        return page;
    }
    page->pop_back();
    PostFirstPage(sink, folder, std::move(page));
    if (stop != nullptr && stop->exchange(false)) {
        return nullptr;
    }
    return std::make_shared<const std::vector<ScanFileRow>>(
        model.Cache().GetFolderFiles(entry->id));
}

// The files of the set `guid`, for the windows: when there are more than a page, the first is
// posted at once; the whole list is the result. `shown` becomes the set's list. A newer list
// asked for (`stop`) leaves the first page shown and posts nothing more (the result is null).
std::shared_ptr<SelectionResult> ReadSetFiles(FileSelectionModel& model, wxEvtHandler& sink,
                                              const wxString& guid, std::atomic<bool>& stop,
                                              ShownList& shown) {
    auto page = std::make_shared<std::vector<ScanFileRow>>(
        model.GetSetFiles(guid, wxString(), kFileListPage + 1, 0));
    FileRows rows = page;
    if (page->size() > kFileListPage) {
        page->pop_back();
        auto first =
            SetFilesResult(RequestKind::RefreshFileList, guid, page, FolderPathsOf(model, *page));
        first->firstPage = true;
        PostSelectionResult(sink, std::move(first));
        if (stop.exchange(false)) {
            return nullptr;
        }
        rows = std::make_shared<const std::vector<ScanFileRow>>(
            model.GetSetFiles(guid, wxString(), 0, 0));
    }
    shown = ShownList{guid, rows, -1, FolderPathsOf(model, *rows)};
    auto result = SetFilesResult(RequestKind::RefreshFileList, guid, rows, shown.folderPaths);
    result->totals = model.GetFilesAndSize();
    if (stop.exchange(false)) {
        return nullptr;
    }
    return result;
}

std::vector<std::pair<wxString, SetMetrics>> AllSetMetrics(FileSelectionModel& model) {
    std::vector<std::pair<wxString, SetMetrics>> sets;
    for (const BackupSet& set : model.Sets()) {
        if (std::optional<SetMetrics> metrics = model.GetSetMetrics(set.guid)) {
            sets.emplace_back(set.guid, *metrics);
        }
    }
    return sets;
}

}  // namespace

void PostSelectionResult(wxEvtHandler& sink, std::shared_ptr<SelectionResult> result) {
    wxQueueEvent(&sink, new SelectionResultEvent(wxEVT_SELECTION_RESULT, std::move(result)));
}

BackgroundRequest SelectionRequest(RequestKind kind, const wxString& path, std::int32_t value) {
    BackgroundRequest request;
    request.kind = kind;
    request.path = path;
    request.valueLow = value;
    return request;
}

BackgroundRequest SetCheckedRequest(const wxString& guid, bool selected) {
    return SelectionRequest(RequestKind::UpdateFilesSelectedBySets, guid, selected ? 1 : 0);
}

BackgroundRequest FolderCheckedRequest(const wxString& path, bool checked) {
    return SelectionRequest(RequestKind::ToggleTreeNode, path, checked ? 1 : 0);
}

BackgroundRequest FileListRequest(const wxString& folder) {
    return SelectionRequest(RequestKind::RefreshFileList, folder);
}

BackgroundRequest SetFileListRequest(const wxString& guid) {
    return SelectionRequest(RequestKind::RefreshFileList, guid, kSetFileList);
}

BackgroundRequest ScanRequest(const wxString& folder, bool recursive) {
    return SelectionRequest(RequestKind::ScanFolders, folder, recursive ? 0 : kScanToList);
}

BackgroundRequest SetCountRequest() {
    return SelectionRequest(RequestKind::UpdateSetCount);
}

BackgroundRequest GraylistRequest() {
    return SelectionRequest(RequestKind::ApplyGraylist);
}

BackgroundRequest SortRequest(const wxString& folder, int column, bool descending) {
    return SelectionRequest(RequestKind::SortFileList, folder, 2 * column + (descending ? 1 : 0));
}

void SortFileRows(std::vector<ScanFileRow>& rows, int code) {
    const auto by = [&rows](auto key, bool descending) {
        std::stable_sort(rows.begin(), rows.end(), [&](const ScanFileRow& a, const ScanFileRow& b) {
            return descending ? key(b) < key(a) : key(a) < key(b);
        });
    };
    const auto name = [](const ScanFileRow& row) -> const wxString& { return row.name; };
    switch (code) {
        case 0:
        case 1:
            by(name, code == 1);
            break;
        // A list holds one folder's files: its folder ranks are equal; the first click orders
        // down, as the type column's does.
        case 2:
        case 3:
            by([](const ScanFileRow& row) { return row.parentId; }, code == 2);
            break;
        case 4:
        case 5:
            by([](const ScanFileRow& row) { return row.size; }, code == 5);
            break;
        case 6:
        case 7:
            by([](const ScanFileRow& row) { return row.extension; }, code == 6);
            break;
        case 8:
        case 9:
            by([](const ScanFileRow& row) { return row.mtime; }, code == 9);
            break;
        default:
            break;
    }
}

ShowChanges InstallSelectionRequests(BackgroundWorker& worker, FileSelectionModel& model,
                                     wxEvtHandler& sink, std::function<bool()> save) {
    auto lists = std::make_shared<ShownLists>();
    model.CountFoundInto(&worker.scanCounter);
    ShowChanges showChanges = [&model, &sink, lists](SelectionResult& result) {
        result.folderStates = std::make_shared<const FolderStates>(model.GetFolderStates());
        ShownList& set = lists->set;
        if (set.rows) {
            // The set may have changed or gone: its files are read again.
            auto rows = std::make_shared<std::vector<ScanFileRow>>(
                model.GetSetFiles(set.folder, wxString(), 0, 0));
            SortFileRows(*rows, set.sortCode);
            set.folderPaths = FolderPathsOf(model, *rows);
            set.rows = rows;
            auto list =
                SetFilesResult(RequestKind::RefreshFileList, set.folder, rows, set.folderPaths);
            list->keepOrder = true;
            list->totals = model.GetFilesAndSize();
            PostSelectionResult(sink, std::move(list));
        }
        ShownList& shown = lists->folder;
        if (!shown.rows) {
            return;
        }
        const std::optional<PathEntry> entry = ListedFolder(model, shown.folder);
        if (!entry) {
            return;
        }
        auto rows =
            std::make_shared<std::vector<ScanFileRow>>(model.Cache().GetFolderFiles(entry->id));
        SortFileRows(*rows, shown.sortCode);
        shown.rows = rows;
        auto list = std::make_shared<SelectionResult>();
        list->kind = RequestKind::RefreshFileList;
        list->folder = shown.folder;
        list->files = std::move(rows);
        list->keepOrder = true;
        list->totals = model.GetFilesAndSize();
        PostSelectionResult(sink, std::move(list));
    };
    worker.SetHandler(
        RequestKind::UpdateFilesSelectedBySets,
        [&, save, showChanges](const BackgroundRequest& request, RequestQueue::Interrupts&) {
            auto result = std::make_shared<SelectionResult>();
            result->kind = request.kind;
            worker.progressIndex = kProgressSelecting;
            result->ok = model.SetSetSelected(request.path, request.valueLow != 0);
            result->saved = result->ok && save && save();
            result->setList = model.Sets();
            showChanges(*result);
            worker.progressIndex = kProgressQuota;
            result->totals = model.GetFilesAndSize();
            if (std::optional<SetMetrics> metrics = model.GetSetMetrics(request.path)) {
                result->sets.emplace_back(request.path, *metrics);
            }
            worker.progressIndex = 0;
            PostSelectionResult(sink, std::move(result));
        });
    worker.SetHandler(
        RequestKind::ToggleTreeNode,
        [&, save, showChanges](const BackgroundRequest& request, RequestQueue::Interrupts&) {
            auto result = std::make_shared<SelectionResult>();
            result->kind = request.kind;
            result->folder = request.path;
            worker.progressIndex = kProgressSelecting;
            result->outcome = model.Toggle(request.path, request.valueLow != 0);
            result->ok = result->outcome != ToggleOutcome::Failed;
            // A refused click changed nothing: nothing to save.
            result->saved =
                result->ok && result->outcome != ToggleOutcome::LeftOut && save && save();
            result->checks = model.Tree().GetEntries(2);
            showChanges(*result);
            worker.progressIndex = kProgressQuota;
            result->totals = model.GetFilesAndSize();
            worker.progressIndex = 0;
            PostSelectionResult(sink, std::move(result));
        });
    worker.SetHandler(RequestKind::UpdateQuotaMetrics,
                      [&](const BackgroundRequest& request, RequestQueue::Interrupts&) {
                          auto result = std::make_shared<SelectionResult>();
                          result->kind = request.kind;
                          worker.progressIndex = kProgressQuota;
                          result->totals = model.GetFilesAndSize();
                          worker.progressIndex = 0;
                          PostSelectionResult(sink, std::move(result));
                      });
    worker.SetHandler(RequestKind::UpdateSetCount,
                      [&](const BackgroundRequest& request, RequestQueue::Interrupts& stop) {
                          auto result = std::make_shared<SelectionResult>();
                          result->kind = request.kind;
                          worker.progressIndex = kProgressCounting;
                          result->sets = AllSetMetrics(model);
                          result->totals = model.GetFilesAndSize();
                          worker.progressIndex = 0;
                          // A newer count is on its way: this one is stale.
                          if (!stop.countSets.exchange(false)) {
                              PostSelectionResult(sink, std::move(result));
                          }
                      });
    worker.SetHandler(RequestKind::RefreshFileList, [&, lists](const BackgroundRequest& request,
                                                               RequestQueue::Interrupts& stop) {
        if (request.valueLow == kSetFileList) {
            if (auto result = ReadSetFiles(model, sink, request.path, stop.fileList, lists->set)) {
                PostSelectionResult(sink, std::move(result));
            }
            return;
        }
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        result->folder = request.path;
        result->files = ReadFileList(model, sink, request.path, &stop.fileList);
        result->totals = model.GetFilesAndSize();
        lists->folder = ShownList{request.path, result->files, -1, nullptr};
        if (!stop.fileList.exchange(false)) {
            PostSelectionResult(sink, std::move(result));
        }
    });
    worker.SetHandler(RequestKind::ScanFolders, [&, lists](const BackgroundRequest& request,
                                                           RequestQueue::Interrupts&) {
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        result->folder = request.path;
        const bool listing = request.valueLow == kScanToList;
        worker.scanCounter = 0;
        worker.progressIndex = kProgressScanning;
        // A folder listed before shows its cached first page while it is scanned again.
        const std::optional<PathEntry> cached =
            listing ? ListedFolder(model, request.path) : std::nullopt;
        if (cached) {
            PostFirstPage(sink, request.path,
                          std::make_shared<const std::vector<ScanFileRow>>(
                              model.Cache().GetFolderFiles(cached->id, kFileListPage)));
        }
        // A folder not listed before shows its first page as soon as its names are read, before
        // its other files are looked at: the page's files and one more, when there are more.
        std::function<void(const std::vector<ScanFileRow>&)> firstPage;
        if (listing && !cached) {
            firstPage = [&sink, &request](const std::vector<ScanFileRow>& files) {
                if (files.size() <= kFileListPage) {
                    return;
                }
                PostFirstPage(sink, request.path,
                              std::make_shared<const std::vector<ScanFileRow>>(
                                  files.begin(), files.begin() + kFileListPage));
            };
        }
        // A tree's scan (a check's) makes sure every file below is in the cache: what is there
        // already was listed when its folder was shown or checked, and is not read again.
        result->scan = model.ScanFolder(request.path, !listing, std::move(firstPage),
                                        kFileListPage + 1, !listing);
        result->ok = result->scan.ok;
        if (listing) {
            result->files = ReadFileList(model, sink, request.path, nullptr, true);
            lists->folder = ShownList{request.path, result->files, -1, nullptr};
        }
        if (result->scan.files > 0) {
            result->folderStates = std::make_shared<const FolderStates>(model.GetFolderStates());
        }
        result->totals = model.GetFilesAndSize();
        worker.progressIndex = 0;
        PostSelectionResult(sink, std::move(result));
    });
    worker.SetHandler(RequestKind::ApplyGraylist, [&, showChanges](const BackgroundRequest& request,
                                                                   RequestQueue::Interrupts&) {
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        worker.scanCounter = 0;
        worker.progressIndex = kProgressScanning;
        result->ok = model.ApplyGraylist();
        showChanges(*result);
        result->totals = model.GetFilesAndSize();
        worker.progressIndex = 0;
        PostSelectionResult(sink, std::move(result));
    });
    worker.SetHandler(RequestKind::SortFileList,
                      [&, lists](const BackgroundRequest& request, RequestQueue::Interrupts&) {
                          auto result = std::make_shared<SelectionResult>();
                          result->kind = request.kind;
                          result->folder = request.path;
                          worker.progressIndex = kProgressSorting;
                          // Only a list the windows show is sorted: a sort of a list gone is
                          // answered empty.
                          ShownList* shown = nullptr;
                          for (ShownList* list : {&lists->folder, &lists->set}) {
                              if (list->rows && list->folder == request.path) {
                                  shown = list;
                              }
                          }
                          if (shown != nullptr) {
                              auto rows = std::make_shared<std::vector<ScanFileRow>>(*shown->rows);
                              SortFileRows(*rows, request.valueLow);
                              shown->rows = rows;
                              shown->sortCode = request.valueLow;
                              result->files = std::move(rows);
                              result->setFiles = shown == &lists->set;
                              result->folderPaths = shown->folderPaths;
                          } else {
                              result->ok = false;
                          }
                          worker.progressIndex = 0;
                          PostSelectionResult(sink, std::move(result));
                      });
    return showChanges;
}

}  // namespace brelloc::conf

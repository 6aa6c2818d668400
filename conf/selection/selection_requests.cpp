#include "conf/selection/selection_requests.h"

namespace brelloc::conf {

wxDEFINE_EVENT(wxEVT_SELECTION_RESULT, SelectionResultEvent);

namespace {

// Progress phases the status bar names.
constexpr int kProgressSelecting = 6;
constexpr int kProgressScanning = 4;
constexpr int kProgressQuota = 9;
constexpr int kProgressCounting = 7;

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

BackgroundRequest ScanRequest(const wxString& folder, bool recursive) {
    return SelectionRequest(RequestKind::ScanFolders, folder, recursive ? 0 : kScanToList);
}

BackgroundRequest SetCountRequest() {
    return SelectionRequest(RequestKind::UpdateSetCount);
}

void InstallSelectionRequests(BackgroundWorker& worker, FileSelectionModel& model,
                              wxEvtHandler& sink, std::function<bool()> save) {
    worker.SetHandler(
        RequestKind::UpdateFilesSelectedBySets,
        [&, save](const BackgroundRequest& request, RequestQueue::Interrupts&) {
            auto result = std::make_shared<SelectionResult>();
            result->kind = request.kind;
            worker.progressIndex = kProgressSelecting;
            result->ok = model.SetSetSelected(request.path, request.valueLow != 0);
            result->saved = result->ok && save && save();
            result->setList = model.Sets();
            worker.progressIndex = kProgressQuota;
            result->totals = model.GetFilesAndSize();
            if (std::optional<SetMetrics> metrics = model.GetSetMetrics(request.path)) {
                result->sets.emplace_back(request.path, *metrics);
            }
            worker.progressIndex = 0;
            PostSelectionResult(sink, std::move(result));
        });
    worker.SetHandler(RequestKind::ToggleTreeNode,
                      [&, save](const BackgroundRequest& request, RequestQueue::Interrupts&) {
                          auto result = std::make_shared<SelectionResult>();
                          result->kind = request.kind;
                          result->folder = request.path;
                          worker.progressIndex = kProgressSelecting;
                          result->ok = model.SetChecked(request.path, request.valueLow != 0);
                          result->saved = result->ok && save && save();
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
    worker.SetHandler(RequestKind::RefreshFileList, [&](const BackgroundRequest& request,
                                                        RequestQueue::Interrupts& stop) {
        auto result = std::make_shared<SelectionResult>();
        result->kind = request.kind;
        result->folder = request.path;
        if (std::optional<PathEntry> folder = model.Cache().FindPath(request.path)) {
            result->files = model.Cache().GetFolderFiles(folder->id);
        }
        result->totals = model.GetFilesAndSize();
        if (!stop.fileList.exchange(false)) {
            PostSelectionResult(sink, std::move(result));
        }
    });
    worker.SetHandler(
        RequestKind::ScanFolders, [&](const BackgroundRequest& request, RequestQueue::Interrupts&) {
            auto result = std::make_shared<SelectionResult>();
            result->kind = request.kind;
            result->folder = request.path;
            worker.progressIndex = kProgressScanning;
            result->scan = model.ScanFolder(request.path, request.valueLow != kScanToList);
            result->ok = result->scan.ok;
            if (std::optional<PathEntry> folder = model.Cache().FindPath(request.path)) {
                result->files = model.Cache().GetFolderFiles(folder->id);
            }
            result->totals = model.GetFilesAndSize();
            worker.progressIndex = 0;
            PostSelectionResult(sink, std::move(result));
        });
}

}  // namespace brelloc::conf

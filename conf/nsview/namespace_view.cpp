/*
 * Shows backed-up files as a browsable list and restores what is picked from it. A place is a byte
 * string of items, where an item starts with its two-byte size and two zero bytes end the list, so
 * a child's place is built by dropping the last two bytes, adding the item and closing again. Work
 * runs in rounds: the GUI thread copies the selection and m_place, the store worker walks the
 * shell folders through Walker, and the function it returns updates the view back on the GUI
 * thread. Navigation ends in Show and then OnListed; menu commands run through RunMenuCommand,
 * where Asker carries questions to the GUI thread and results back. The view's own restores pass
 * through QueueRows before the service is told to begin. On destruction Asker is closed before the
 * worker is stopped, since a waiting question needs the thread that is destroying the view.
 */
#include "conf/nsview/namespace_view.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <gtk/gtk.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/shelldialogs/other_user_box.h"
#include "conf/shelldialogs/point_in_time_dialog.h"
#include "conf/shelldialogs/relabelled_box.h"
#include "conf/shelldialogs/relogin_dialogs.h"
#include "conf/startup/elevation.h"
#include "platform/locations.h"
#include "platform/menu.h"
#include "platform/service.h"
#include "platform/sharedlibrary.h"
#include "platform/shellfolder.h"
#include "platform/userprocess.h"
#include "service/branding/branding.h"
#include "service/db/restore_queue.h"
#include "service/helpers/mau_check.h"
#include "service/pipe/pipe_message.h"
#include "shell/namespace_folder.h"
#include "shell/namespace_menu.h"
#include "shell/restore_builder.h"
#include "shell/service_pipe.h"
#include "shell/simple_map.h"

namespace brelloc::conf {

namespace {

// The shell side uses UTF-16 and wx its own string type, so Text and Utf16 convert in opposite
// directions by way of UTF-8.
wxString Text(const std::u16string& text) {
    return wxString::FromUTF8(Shell::Utf8Of(text));
}

std::u16string Utf16(const wxString& text) {
    return Shell::Utf16Of(text.utf8_string());
}

// Takes ownership of the string in `text`: it is copied, freed, and the pointer nulled, so a
// second call on the same STRRET gives an empty string instead of reading freed memory. A null
// pointer gives an empty string too.
wxString TakeText(platform::STRRET& text) {
    const wxString out = text.pOleStr == nullptr ? wxString() : Text(text.pOleStr);
    platform::CoTaskMemFree(text.pOleStr);
    text.pOleStr = nullptr;
    return out;
}

// ILGetSize counts the closing two zero bytes, so the copy is a complete list. NamespaceRow::item
// differs: it is kept without them.
std::vector<std::uint8_t> ListBytes(const platform::ITEMIDLIST* list) {
    return std::vector<std::uint8_t>(list, list + platform::ILGetSize(list));
}

// A list of nothing but its terminator: the root.
std::vector<std::uint8_t> EmptyList() {
    return {0, 0};
}

// The list of `item` (one item without a terminator) below the folder `place`, shown at `time`
// (-1: all versions): the point in time it was reached through, if any, replaced.
std::vector<std::uint8_t> AtPointInTime(const std::vector<std::uint8_t>& place,
                                        const std::vector<std::uint8_t>& item, std::int64_t time) {
    // Example: place [T1][A][0 0], item [B] and a time T2 give [T2][A][B][0 0]. With time -1 no
    // time item is put in front, and the result is [A][B][0 0].
    std::vector<std::uint8_t> list;
    if (time != -1) {
        void* made = Shell::MakeTimeItem(time, 0);
        if (made != nullptr) {
            // Made without room for a terminator: its size field says where it ends.
            const auto* bytes = static_cast<const std::uint8_t*>(made);
            // The first two bytes are the item's size, low byte first, counting themselves: 0x2C
            // 0x01 means 44 + 256 = 300 bytes to copy.
            list.assign(bytes, bytes + (bytes[0] | bytes[1] << 8));
            platform::CoTaskMemFree(made);
        }
    }
    // A time item stands at the front of a place, so only the first item is looked at. Skipping it
    // keeps the list from carrying two points in time; the end offset of 2 leaves out the old
    // terminator, which would otherwise cut the list short before `item`.
    const std::uint8_t* rest = place.data();
    const auto first = Shell::ReadItem(rest, place.size());
    if (first && (first->kind & Shell::kTimeItem) != 0) {
        rest += first->size;
    }
    list.insert(list.end(), rest, place.data() + place.size() - 2);
    list.insert(list.end(), item.begin(), item.end());
    list.push_back(0);
    list.push_back(0);
    return list;
}

// Queues a built restore as one request in the user's name (the service checks it again): its
// id (-1 when not queued) and what to tell the person. The one path of every restore here.
std::pair<std::int64_t, wxString> QueueRows(const Shell::RestoreBuild& build) {
    // Rows become queue entries one for one. A build without rows returns -1 before the queue is
    // touched, so no empty request is made; a negative id from the queue itself is reported as a
    // refusal. Callers send QM_BEGIN_RESTORE when the id is 0 or more.
    std::vector<RestoreFileEntry> files;
    for (const Shell::RestoreRow& row : build.rows) {
        files.emplace_back(Text(row.manifestPath), Text(row.targetPath), row.version.size,
                           row.overwrite, row.version.ctime, row.version.mtime,
                           row.version.backupTime, static_cast<int>(row.version.attributes), 0);
    }
    if (files.empty()) {
        return {-1, "Nothing selected can be restored."};
    }
    const std::int64_t id =
        QueueRestoreForUser(platform::realUserId(), wxString(), wxString(), std::string(), files);
    return {id, id < 0              ? wxString("The restore was refused.")
                : files.size() == 1 ? wxString("Restoring 1 file.")
                                    : wxString::Format("Restoring %zu files.", files.size())};
}

// Views open now (GUI thread only): the last one stops the module's connection.
int g_namespaceViews = 0;

// The status program beside this one, asked to show its window with the restore's progress
// (a running copy takes the request).
void ShowStatusProgram() {
    // The program's name is the product's code name with "stat" added, looked for in the directory
    // of the running module. When that path cannot be found, nothing is started.
    const std::filesystem::path self = platform::GetModuleFileNameW();
    if (self.empty()) {
        return;
    }
    const std::filesystem::path program =
        self.parent_path() / (platform::productCodeName() + "stat");
    platform::startDetachedProcess({program.string(), "/show"}, nullptr);
}

}  // namespace

// What the worker holds: the root folder, made on first use there.
struct NamespaceView::Walker {
    // Gives back the one reference CreateNamespaceRoot handed over; the references Bind gives out
    // are the callers' to release.
    ~Walker() {
        if (root != nullptr) {
            root->Release();
        }
    }
    // `tried` is set before the attempt, so a root that could not be made is not tried again on
    // later rounds: Ready then stays false for this Walker's life, and Bind returns null.
    bool Ready() {
        if (root == nullptr && !tried) {
            tried = true;
            Shell::CreateNamespaceRoot(nullptr, platform::IID_IShellFolder2,
                                       reinterpret_cast<void**>(&root));
        }
        return root != nullptr;
    }
    // The folder `place` reaches (one reference for the caller); null when it cannot be bound.
    platform::IShellFolder2* Bind(const std::vector<std::uint8_t>& place) {
        if (!Ready()) {
            return nullptr;
        }
        // The root is its own folder and needs no binding. AddRef makes this case match the other
        // one, so a caller can release whatever it got without asking which it was.
        if (platform::ILIsEmpty(place.data())) {
            root->AddRef();
            return root;
        }
        // The result code is not looked at; the pointer starts as null, and callers test it to
        // learn whether there is a folder.
        platform::IShellFolder2* folder = nullptr;
        root->BindToObject(place.data(), nullptr, platform::IID_IShellFolder2,
                           reinterpret_cast<void**>(&folder));
        return folder;
    }

    platform::IShellFolder2* root = nullptr;
    bool tried = false;
};

// What the menu's command asks of the person while it runs on the store worker: each question
// runs on the GUI thread while the worker waits for its answer. Once the view is going, every
// question gets its refusal at once, so the worker never waits on a view that is gone.
struct NamespaceView::Asker {
    // Call it from the worker, not from the GUI thread: it blocks until an event that the GUI
    // thread must handle has run. `refusal` is what the caller gets when the view closes before an
    // answer came, so pass the value that means "no" or "cancelled" to that caller.
    template <typename T>
    T Ask(std::function<T()> question, T refusal) {
        // Shared with the posted function, because the worker may leave with the refusal while the
        // question is still open; the late answer then still has somewhere to go.
        auto answer = std::make_shared<std::optional<T>>();
        // Held from the check of `closed` until the wait, which lets go of it. An answer therefore
        // cannot be stored and announced between posting and waiting, where the wake-up would be
        // lost.
        std::unique_lock guard(lock);
        if (closed) {
            return refusal;
        }
        view->CallAfter([this, answer, question] {
            // The question runs before the lock is taken. A dialog may stay open for long, and
            // Close must be able to take the lock meanwhile.
            T value = question();
            std::lock_guard done(lock);
            *answer = std::move(value);
            answered.notify_all();
        });
        // The predicate guards against wake-ups without cause. If the view closed but the answer
        // had been stored already, the answer wins over the refusal.
        answered.wait(guard, [&] { return closed || answer->has_value(); });
        return answer->has_value() ? **answer : refusal;
    }
    // Runs `work` on the GUI thread, unless the view is going.
    void Post(std::function<void()> work) {
        // Unlike Ask, this does not wait. The flag is checked and the event posted under the lock
        // Close takes, so `view` is not used here once Close has returned.
        std::lock_guard guard(lock);
        if (!closed) {
            view->CallAfter(std::move(work));
        }
    }
    // Wakes a worker that waits in Ask and turns later calls into refusals. There is no way back:
    // an Asker serves one view until that view goes.
    void Close() {
        std::lock_guard guard(lock);
        closed = true;
        answered.notify_all();
    }

    // Borrowed: the view holds the Asker through a shared pointer, and so do the host functions,
    // which may outlive the view. `closed` is what tells them to leave this pointer alone.
    NamespaceView* view;
    std::mutex lock;
    std::condition_variable answered;
    bool closed = false;
    // The command's round alone (the worker's): where it runs and what it queued.
    std::vector<std::uint8_t> place;
    // These fields are used without the lock, since the host functions that write them run inside
    // the worker's round. -1 means nothing was queued, an empty message that there is nothing to
    // say, and an empty browseTo that the command leads nowhere else.
    std::int64_t queued = -1;
    wxString message;
    std::vector<std::uint8_t> browseTo;
};

// Builds the functions through which the folder's menu reaches the person. They capture the shared
// Asker and not `this`, so a copy of the host still held elsewhere after the view has gone meets a
// closed Asker. This must run before InstallListingHost, which takes the same Asker.
void NamespaceView::InstallMenuHost() {
    m_asker = std::make_shared<Asker>();
    m_asker->view = this;
    auto host = std::make_shared<Shell::NamespaceMenuHost>();
    const std::shared_ptr<Asker> asker = m_asker;
    host->askOverwrite = [asker](const std::u16string& name) {
        return asker->Ask<int>(
            [asker, name] {
                const wxString message =
                    name.empty() ? wxString(
                                       "Some of these files exist already. Restore over "
                                       "them, or keep both?")
                                 : wxString::Format(
                                       "\"%s\" exists already. Restore over it, or "
                                       "keep both?",
                                       Text(name));
                const int answer = ShowRelabelledBox(asker->view, message, Branding::GetText(1001),
                                                     wxYES_NO | wxCANCEL | wxICON_QUESTION,
                                                     RestoreQuestionLabels());
                // Yes gives 2, No gives 1, and Cancel or closing the box gives 0, the same value
                // as the refusal when the view is going. An empty `name` above asks once for
                // several files.
                return answer == wxID_YES ? 2 : answer == wxID_NO ? 1 : 0;
            },
            0);
    };
    host->chooseFolder = [asker] {
        return asker->Ask<std::optional<std::u16string>>(
            [asker]() -> std::optional<std::u16string> {
                wxDirDialog dialog(asker->view, "Restore to", wxString(),
                                   wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
                if (dialog.ShowModal() != wxID_OK) {
                    return std::nullopt;
                }
                return Utf16(dialog.GetPath());
            },
            std::nullopt);
    };
    host->chooseFileName = [asker](const std::u16string& suggested) {
        return asker->Ask<std::optional<std::u16string>>(
            [asker, suggested]() -> std::optional<std::u16string> {
                // For "report.txt" the filter becomes "*.txt|*.txt|" followed by the entry for
                // every file; a name without an extension gets that last entry alone.
                const wxFileName name(Text(suggested));
                // The file's own type first, then every file.
                wxString types = Branding::GetText(1723) + " (*.*)|*.*";
                if (!name.GetExt().empty()) {
                    types = "*." + name.GetExt() + "|*." + name.GetExt() + "|" + types;
                }
                // A maker set on the view replaces the toolkit's own dialog. It is read here,
                // inside the question, so that m_makeSaveDialog is touched on the GUI thread.
                const NamespaceView::SaveDialogMaker& make = asker->view->m_makeSaveDialog;
                std::unique_ptr<wxFileDialogBase> dialog =
                    make ? make(asker->view, name.GetPath(), name.GetFullName(), types)
                         : std::make_unique<wxFileDialog>(asker->view, Branding::GetText(1721),
                                                          name.GetPath(), name.GetFullName(), types,
                                                          wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
                // OK with an empty path counts as cancelled, so the worker does not get an empty
                // file name as a target.
                if (dialog->ShowModal() != wxID_OK || dialog->GetPath().empty()) {
                    return std::nullopt;
                }
                return Utf16(dialog->GetPath());
            },
            std::nullopt);
    };
    host->ensureToken = [asker] {
        return asker->Ask<bool>(
            [asker] {
                return EnsureRestoreToken(asker->view, ModulePipePeer(),
                                          [] { OpenSignInPageThroughService(ModulePipePeer()); });
            },
            false);
    };
    host->tell = [asker](const std::u16string& text, const std::u16string& caption) {
        // The result is not used. Ask is taken instead of Post so that the command does not go on
        // until the person has closed the message.
        asker->Ask<bool>(
            [asker, text, caption] {
                wxMessageBox(Text(text), Text(caption), wxOK | wxICON_INFORMATION, asker->view);
                return true;
            },
            true);
    };
    host->ask = [asker](const std::u16string& text, const std::u16string& caption) {
        return asker->Ask<bool>(
            [asker, text, caption] {
                return wxMessageBox(Text(text), Text(caption), wxYES_NO | wxICON_QUESTION,
                                    asker->view) == wxYES;
            },
            false);
    };
    // On the worker, within the command's round.
    host->queue = [asker](const Shell::RestoreBuild& build) {
        // Leaves both values in the Asker, where RunMenuCommand picks them up at the end of the
        // same round. The message is set even when the id is -1, so a failed queueing explains
        // itself in its own words.
        std::tie(asker->queued, asker->message) = QueueRows(build);
        return asker->queued;
    };
    // The round's end on the GUI thread tells the service.
    host->send = [](const pipe::PipeMessageBase&) { return true; };
    // The item comes without a list's terminator: the shown folder's list gets it and one.
    host->browse = [asker](Shell::NamespaceFolder&, const std::vector<std::uint8_t>& item, bool) {
        std::vector<std::uint8_t> place(asker->place.begin(), asker->place.end() - 2);
        place.insert(place.end(), item.begin(), item.end());
        place.push_back(0);
        place.push_back(0);
        // Nothing is shown yet: the place is only noted, and RunMenuCommand's closing step on the
        // GUI thread passes it to Show.
        asker->browseTo = std::move(place);
        return platform::S_OK;
    };
    host->changeTime = [asker](Shell::NamespaceFolder& folder,
                               const std::vector<std::uint8_t>& item) {
        // The times are read on the worker and handed to the dialog as a copy, so the GUI thread
        // does not touch the folder. A failed read or no times at all gives E_FAIL, which
        // RunMenuCommand reports; a cancelled dialog gives E_ABORT, which it passes over in
        // silence.
        std::vector<std::int64_t> times;
        try {
            times = folder.BackupTimes();
        } catch (const std::exception&) {
            return platform::E_FAIL;  // the manifest copy could not be read
        }
        if (times.empty()) {
            return platform::E_FAIL;
        }
        const std::int64_t now = folder.Place().time;
        const auto chosen = asker->Ask<std::optional<std::int64_t>>(
            [asker, times, now]() -> std::optional<std::int64_t> {
                PointInTimeDialog dialog(asker->view, times, now);
                if (dialog.ShowModal() != wxID_OK) {
                    return std::nullopt;
                }
                return dialog.Time();
            },
            std::nullopt);
        if (!chosen) {
            return platform::E_ABORT;
        }
        asker->browseTo = AtPointInTime(asker->place, item, *chosen);
        return platform::S_OK;
    };
    host->showProgress = [asker] {
        asker->Post([view = asker->view] {
            if (view->m_showProgress) {
                view->m_showProgress();
            }
        });
    };
    // The host is one for the whole module, so a later view may put its own in this one's place.
    // m_host remembers ours, and the destructor removes the host only while it is still this one.
    Shell::SetNamespaceMenuHost(host);
    m_host = host;
}

void NamespaceView::InstallListingHost() {
    // The listing names every user's files: the service restores it to administrators alone,
    // and anyone else sees the folder without its backup sets (nothing is wrong).
    if (IsProcessUnelevated()) {
        return;
    }
    const std::shared_ptr<Asker> asker = m_asker;
    Shell::SimpleMapHost host;
    // Queues the single entry directly and not through QueueRows, because the target is named by
    // the caller and there is no message for the person. It also announces the request itself: no
    // menu command's closing step follows to do so. Post brings m_send to the GUI thread.
    host.queue = [asker](const Shell::NamespaceFileFields& version, const std::string& target) {
        const RestoreFileEntry entry("simple.map", wxString::FromUTF8(target), version.size, true,
                                     version.ctime, version.mtime, version.backupTime,
                                     static_cast<int>(version.attributes), 0);
        const std::int64_t id = QueueRestoreForUser(platform::realUserId(), wxString(), wxString(),
                                                    std::string(), {entry}, 1);
        if (id >= 0) {
            asker->Post([view = asker->view] {
                if (view->m_send) {
                    view->m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_RESTORE));
                }
            });
        }
        return id;
    };
    // An empty result means "not ended yet, ask again". A request that has disappeared gives -1
    // and not an empty result, so that a caller waiting for the end does not wait for ever.
    host.result = [](std::int64_t id) -> std::optional<int> {
        RestoreQueue queue;
        int result = 0;
        switch (queue.ReadRestoreStatus(id, result)) {
            case RestoreQueue::RestoreStatus::Ended:
                return result;
            case RestoreQueue::RestoreStatus::Missing:
                return -1;  // gone: it will not end
            default:
                return std::nullopt;
        }
    };
    Shell::SetSimpleMapHost(std::move(host));
    m_listingHost = true;
}

// Works because list row n shows m_rows[n]: OnListed inserts them in that order and nothing here
// sorts the list afterwards. Each copy gets the terminator that rows are stored without, making it
// a list of one level as MenuOf needs. It reads the list control, so call it on the GUI thread,
// before posting the round.
std::vector<std::vector<std::uint8_t>> NamespaceView::SelectedItems() const {
    std::vector<std::vector<std::uint8_t>> chosen;
    for (long row = m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
         row = m_list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        std::vector<std::uint8_t> item = m_rows[row].item;
        item.push_back(0);
        item.push_back(0);
        chosen.push_back(std::move(item));
    }
    return chosen;
}

namespace {

// The folder's menu for `items` (each a one-level list); null when it offers none.
platform::IContextMenu* MenuOf(platform::IShellFolder2* folder,
                               const std::vector<std::vector<std::uint8_t>>& items) {
    if (folder == nullptr || items.empty()) {
        return nullptr;
    }
    // The pointers lead into `items`, which must stay unchanged until GetUIObjectOf has returned.
    // The menu comes with a reference that the caller releases.
    std::vector<const platform::ITEMIDLIST*> lists;
    for (const auto& item : items) {
        lists.push_back(reinterpret_cast<const platform::ITEMIDLIST*>(item.data()));
    }
    platform::IContextMenu* menu = nullptr;
    if (folder->GetUIObjectOf(nullptr, static_cast<platform::UINT>(lists.size()), lists.data(),
                              platform::IID_IContextMenu, nullptr,
                              reinterpret_cast<void**>(&menu)) != platform::S_OK) {
        return nullptr;
    }
    return menu;
}

// The menu's default entry drawn in bold, as the desktop marks a default.
void ShowAsDefault(wxMenuItem& item) {
    // An entry whose widget is missing or whose child is not a plain label is left as it is; the
    // menu works the same without the bold text.
    GtkWidget* widget = item.GetMenuItem();
    GtkWidget* label = widget != nullptr ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
    if (label == nullptr || !GTK_IS_LABEL(label)) {
        return;
    }
    // The label as the toolkit set it, its mnemonic kept.
    gchar* escaped = g_markup_escape_text(gtk_label_get_label(GTK_LABEL(label)), -1);
    const std::string markup = std::string("<b>") + escaped + "</b>";
    g_free(escaped);
    gtk_label_set_markup_with_mnemonic(GTK_LABEL(label), markup.c_str());
}

}  // namespace

// Collects the menu of the current selection into m_menu and m_defaultCommand, and with `popup`
// also shows it. The native menu lives on the worker only; what crosses to the GUI thread is a
// plain list of offsets and texts.
void NamespaceView::BuildMenu(bool popup) {
    const auto chosen = SelectedItems();
    const std::vector<std::uint8_t> place = m_place;
    gui::PostRound<Walker>(m_worker, *this, m_walker, m_pending, [=, this](Walker& walker) {
        std::vector<std::pair<unsigned, wxString>> commands;
        int chief = -1;
        platform::IShellFolder2* folder = walker.Bind(place);
        if (platform::IContextMenu* menu = MenuOf(folder, chosen)) {
            platform::HMENU items = platform::CreatePopupMenu();
            // Ids start at 1, so an entry's offset, the number InvokeCommand takes, is its id less
            // 1: id 1 is offset 0.
            menu->QueryContextMenu(items, 0, 1, 0x7FFF, platform::CMF_NORMAL);
            for (int at = 0; at < platform::GetMenuItemCount(items); ++at) {
                commands.emplace_back(platform::GetMenuItemIdAt(items, at) - 1,
                                      wxString(platform::GetMenuItemTextAt(items, at)));
            }
            // With a default entry of id 3 this gives 2. With no default the call returns all bits
            // set, which becomes -1 and then -2, a value that matches no offset.
            chief = static_cast<int>(platform::GetMenuDefaultItem(items, 0, 0)) - 1;
            platform::DestroyMenu(items);
            menu->Release();
        }
        if (folder != nullptr) {
            folder->Release();
        }
        return std::function<void()>([this, commands, chief, popup] {
            m_menu = commands;
            m_defaultCommand = chief;
            if (!popup || commands.empty()) {
                return;
            }
            wxMenu shown;
            for (const auto& [offset, text] : commands) {
                // Offsets are moved above wxID_HIGHEST so they cannot meet a stock id: offset 0
                // becomes wxID_HIGHEST + 1. The way back below subtracts the same amount, and a
                // dismissed menu returns wxID_NONE, which fails the comparison.
                wxMenuItem* item = shown.Append(static_cast<int>(wxID_HIGHEST + 1 + offset), text);
                if (static_cast<int>(offset) == chief) {
                    ShowAsDefault(*item);
                }
            }
            const int picked = GetPopupMenuSelectionFromUser(shown);
            if (picked > wxID_HIGHEST) {
                RunMenuCommand(static_cast<unsigned>(picked - wxID_HIGHEST - 1));
            }
        });
    });
}

// Takes two rounds: the first asks a fresh menu for its default, the second, in RunMenuCommand,
// carries it out. Asking anew avoids relying on m_defaultCommand, which belongs to the selection
// BuildMenu last saw. A negative value means there is no default and nothing happens.
void NamespaceView::RunDefaultCommand() {
    const auto chosen = SelectedItems();
    const std::vector<std::uint8_t> place = m_place;
    gui::PostRound<Walker>(m_worker, *this, m_walker, m_pending, [=, this](Walker& walker) {
        int chief = -1;
        platform::IShellFolder2* folder = walker.Bind(place);
        if (platform::IContextMenu* menu = MenuOf(folder, chosen)) {
            platform::HMENU items = platform::CreatePopupMenu();
            menu->QueryContextMenu(items, 0, 1, 0x7FFF, platform::CMF_DEFAULTONLY);
            chief = static_cast<int>(platform::GetMenuDefaultItem(items, 0, 0)) - 1;
            platform::DestroyMenu(items);
            menu->Release();
        }
        if (folder != nullptr) {
            folder->Release();
        }
        return std::function<void()>([this, chief] {
            if (chief >= 0) {
                RunMenuCommand(static_cast<unsigned>(chief));
            }
        });
    });
}

// `offset` comes from a menu that an earlier round has already released. The selection is read
// again and a new menu made from it, so the offset has to mean the same entry there. The worker
// stays in this round while the command asks its questions.
void NamespaceView::RunMenuCommand(unsigned offset) {
    const auto chosen = SelectedItems();
    const std::vector<std::uint8_t> place = m_place;
    const std::shared_ptr<Asker> asker = m_asker;
    gui::PostRound<Walker>(m_worker, *this, m_walker, m_pending, [=, this](Walker& walker) {
        // The Asker serves one command after another. Without this reset, a message or place left
        // by the last command would be taken for this one's. `place` has to be set before
        // InvokeCommand, as browse and changeTime build on it.
        asker->place = place;
        asker->queued = -1;
        asker->message.clear();
        asker->browseTo.clear();
        platform::IShellFolder2* folder = walker.Bind(place);
        if (platform::IContextMenu* menu = MenuOf(folder, chosen)) {
            platform::CMINVOKECOMMANDINFO info{};
            info.cbSize = sizeof(info);
            // A verb may be a string or a number; this packs the menu offset into the pointer,
            // which is how InvokeCommand tells a numbered entry.
            info.lpVerb = platform::MAKEINTRESOURCEA(offset);
            const platform::HRESULT result = menu->InvokeCommand(&info);
            // A command the person cancelled says nothing.
            if (result != platform::S_OK && result != platform::E_ABORT && asker->message.empty()) {
                asker->message = "The command could not be carried out.";
            }
            menu->Release();
        }
        if (folder != nullptr) {
            folder->Release();
        }
        // Copied out because the worker may already be in the next command, clearing these fields,
        // when the GUI thread gets to the function below.
        const std::int64_t id = asker->queued;
        const wxString message = asker->message;
        const std::vector<std::uint8_t> browseTo = asker->browseTo;
        return std::function<void()>([this, id, message, browseTo] {
            // QueueRows sets a message whatever the outcome, so a message stands for "a restore
            // was tried or something failed". Without one, m_restoreId and the status line keep
            // what the previous command left.
            if (!message.empty()) {
                m_restoreId = id;
                if (id >= 0 && m_send) {
                    m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_RESTORE));
                }
                m_message = message;
                m_status->SetLabel(message);
            }
            if (!browseTo.empty()) {
                Show(browseTo, true);
            }
        });
    });
}

NamespaceView::NamespaceView(wxWindow* parent, Sender send)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "namespace"),
      m_send(std::move(send)),
      m_showProgress(ShowStatusProgram) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    m_backButton = new wxButton(this, wxID_BACKWARD, "Back");
    m_upButton = new wxButton(this, wxID_UP, "Up");
    // Shortened at the start, so that the end of a long path, the folder being shown, stays
    // readable.
    m_path = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                              wxST_ELLIPSIZE_START);
    m_restoreButton = new wxButton(this, wxID_ANY, "Restore...");
    bar->Add(m_backButton, 0, wxRIGHT, 4);
    bar->Add(m_upButton, 0, wxRIGHT, 8);
    bar->Add(m_path, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    bar->Add(m_restoreButton, 0);
    top->Add(bar, 0, wxEXPAND | wxALL, 6);
    m_list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT,
                            wxDefaultValidator, "items");
    top->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);
    m_status = new wxStaticText(this, wxID_ANY, wxString());
    top->Add(m_status, 0, wxEXPAND | wxALL, 6);
    SetSizer(top);

    m_backButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Back(); });
    m_upButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Up(); });
    m_restoreButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnRestoreButton(); });
    m_list->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent&) { BuildMenu(true); });
    // A double-click, or Enter, runs what the folder's menu marks as its default.
    m_list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { RunDefaultCommand(); });
    // No place is set yet, so both navigation buttons start disabled; OnListed calls this again
    // when the first listing arrives.
    UpdateButtons();
    InstallMenuHost();
    InstallListingHost();
    // The module's own connection to the service (the file manager's holder starts it there):
    // its folders learn from it whether this user may see a directory account's backups, and
    // the menu's sign-in renewal talks through it.
    if (g_namespaceViews++ == 0) {
        Shell::StartServiceConnection();
    }
}

NamespaceView::~NamespaceView() {
    if (Shell::GetNamespaceMenuHost() == m_host) {
        Shell::SetNamespaceMenuHost(nullptr);
    }
    if (m_listingHost) {
        Shell::SetSimpleMapHost({});
    }
    // A command waiting on a question is refused; no round may run on, or reach, a view that
    // is gone.
    m_asker->Close();
    m_worker.Stop();
    if (--g_namespaceViews == 0) {
        Shell::StopServiceConnection();
    }
}

// Starts from the root's list and replaces it when the path can be parsed, so an empty path, a
// root that could not be made and an unknown path all end at the root. Parsing happens on the
// worker, and Show then posts a second round for the listing.
void NamespaceView::OpenAt(const wxString& path) {
    const std::u16string text = Utf16(path);
    gui::PostRound<Walker>(m_worker, *this, m_walker, m_pending, [this, text](Walker& walker) {
        std::vector<std::uint8_t> place = EmptyList();
        if (!text.empty() && walker.Ready()) {
            platform::ITEMIDLIST* items = nullptr;
            platform::ULONG eaten = 0;
            if (walker.root->ParseDisplayName(nullptr, nullptr, text.c_str(), &eaten, &items,
                                              nullptr) == platform::S_OK) {
                place = ListBytes(items);
                platform::ILFree(items);
            }
        }
        return std::function<void()>([this, place] { Show(place, true); });
    });
}

// Opens folders only; a row number out of range or a file's row is ignored. The new place is
// m_place without its terminator, then the row's item, then a new terminator.
void NamespaceView::OpenRow(long row) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size() || !m_rows[row].folder) {
        return;
    }
    std::vector<std::uint8_t> place(m_place.begin(), m_place.end() - 2);
    place.insert(place.end(), m_rows[row].item.begin(), m_rows[row].item.end());
    place.push_back(0);
    place.push_back(0);
    Show(place, true);
}

void NamespaceView::Back() {
    if (m_back.empty()) {
        return;
    }
    // Taken off the stack before Show, which is told not to remember: otherwise the place being
    // left would be pushed and Back would swing between two places.
    std::vector<std::uint8_t> place = std::move(m_back.back());
    m_back.pop_back();
    Show(std::move(place), false);
}

void NamespaceView::Up() {
    if (platform::ILIsEmpty(m_place.data())) {
        return;
    }
    // For [A][B][0 0] the last item is B, so the bytes before it, [A], closed again, are the
    // parent. The step is remembered, so Back returns to the child.
    const std::uint8_t* begin = m_place.data();
    const platform::ITEMIDLIST* last = platform::ILFindLastID(begin);
    std::vector<std::uint8_t> place(begin, last);
    place.push_back(0);
    place.push_back(0);
    Show(std::move(place), true);
}

void NamespaceView::Show(std::vector<std::uint8_t> place, bool remember) {
    // The first place shown has no predecessor and pushes nothing. m_place itself is left alone
    // until OnListed has the result, so it goes on matching the rows on screen while the worker
    // reads.
    if (remember && !m_place.empty()) {
        m_back.push_back(m_place);
    }
    gui::PostRound<Walker>(m_worker, *this, m_walker, m_pending, [this, place](Walker& walker) {
        // Shared, because the returned std::function must be copyable; OnListed then moves the
        // content out. The worker fills it and does not touch the view's members.
        auto listing = std::make_shared<Listing>();
        listing->place = place;
        auto& headers = listing->headers;
        auto& widths = listing->widths;
        auto& right = listing->right;
        auto& rows = listing->rows;
        auto& location = listing->location;
        auto& address = listing->address;
        auto& message = listing->message;
        address = Branding::GetText(1002);  // the root's
        platform::IShellFolder2* folder = walker.Bind(place);
        // A folder that cannot be bound still gives a listing, with a message and no rows.
        // OnListed makes it the current place, so Up and Back work from there.
        if (folder == nullptr) {
            message = "The backed-up files cannot be read.";
            return std::function<void()>([this, listing] { OnListed(std::move(*listing)); });
        }
        // The folder's view first: refused, nothing of the folder is read.
        platform::IShellFolderViewCB* callback = nullptr;
        // Only E_ACCESSDENIED counts as a refusal. After another failure `callback` stays null and
        // the folder's default column decides the order.
        if (folder->CreateViewObject(nullptr, platform::IID_IShellFolderViewCB,
                                     reinterpret_cast<void**>(&callback)) ==
            platform::E_ACCESSDENIED) {
            folder->Release();
            listing->refused = true;
            const auto answer = Shell::ServiceMauAnswer(std::chrono::milliseconds(0));
            listing->mauName = answer ? answer->name : wxString();
            message = OtherUserNotice(listing->mauName).text;
            return std::function<void()>([this, listing] { OnListed(std::move(*listing)); });
        }
        // The shown columns and their headers.
        std::vector<platform::UINT> columns;
        for (platform::UINT column = 0;; ++column) {
            platform::SHELLDETAILS details;
            if (folder->GetDetailsOf(nullptr, column, &details) != platform::S_OK) {
                break;
            }
            platform::DWORD state = 0;
            // Taken before the column is tested, since TakeText also frees the string: a hidden
            // column's header would otherwise be leaked. A column whose state cannot be read is
            // shown.
            const wxString header = TakeText(details.str);
            if (folder->GetDefaultColumnState(column, &state) == platform::S_OK &&
                (state & platform::SHCOLSTATE_ONBYDEFAULT) == 0) {
                continue;
            }
            columns.push_back(column);
            headers.push_back(header);
            widths.push_back(details.cxChar);
            right.push_back(details.fmt == platform::LVCFMT_RIGHT);
        }
        // The items, in the folder's default order (by backup time: newest first).
        std::vector<platform::ITEMIDLIST*> items;
        platform::IEnumIDList* enumerator = nullptr;
        if (folder->EnumObjects(nullptr, platform::SHCONTF_FOLDERS | platform::SHCONTF_NONFOLDERS,
                                &enumerator) == platform::S_OK) {
            platform::ITEMIDLIST* item = nullptr;
            platform::ULONG fetched = 0;
            // The enumerator hands over ownership of what it returns. The lists are needed until
            // the rows are built, and the loop further down frees them one by one.
            while (enumerator->Next(1, &item, &fetched) == platform::S_OK) {
                items.push_back(item);
            }
            enumerator->Release();
        }
        // The first order: the folder's view callback's, else its default column's, rising.
        platform::ULONG column = 0, display = 0;
        folder->GetDefaultColumn(0, &column, &display);
        // Fallbacks in case the callback does not answer: the default column, or column 0, rising.
        // The callback gets the addresses of both variables and may overwrite them.
        int sort = static_cast<int>(column);
        int direction = 1;
        if (callback != nullptr) {
            callback->MessageSFVCB(platform::SFVM_GETSORTDEFAULTS,
                                   reinterpret_cast<platform::WPARAM>(&direction),
                                   reinterpret_cast<platform::LPARAM>(&sort));
            callback->Release();
        }
        // CompareIDs returns its order as a signed number in the low 16 bits: 0xFFFF there reads
        // as -1, so `a` comes first when rising. A negative direction turns the test round. Equal
        // items give false either way, as a sort's comparison must, and the stable sort keeps them
        // in the order they were enumerated.
        std::stable_sort(items.begin(), items.end(), [&](auto* a, auto* b) {
            const auto order = static_cast<std::int16_t>(
                folder->CompareIDs(static_cast<platform::LPARAM>(sort), a, b) & 0xFFFF);
            return direction < 0 ? order > 0 : order < 0;
        });
        for (platform::ITEMIDLIST* item : items) {
            NamespaceRow row;
            for (platform::UINT column : columns) {
                platform::SHELLDETAILS details;
                // A value that cannot be read leaves an empty text and is not skipped, because
                // OnListed matches texts to headers by position.
                row.texts.push_back(folder->GetDetailsOf(item, column, &details) == platform::S_OK
                                        ? TakeText(details.str)
                                        : wxString());
            }
            // In and out: it goes in as the attributes asked about and comes back with those the
            // item has.
            platform::DWORD attributes = platform::SFGAO_FOLDER;
            const platform::ITEMIDLIST* one[] = {item};
            folder->GetAttributesOf(1, one, &attributes);
            row.folder = (attributes & platform::SFGAO_FOLDER) != 0;
            const auto kind = Shell::ReadItem(item, platform::ILGetSize(item));
            row.file = kind && (kind->kind & Shell::kFileItem) != 0;
            // Kept without the terminator so that it can be appended to a place as it is.
            // SelectedItems puts the two bytes back where a complete list is needed.
            row.item.assign(item, item + platform::ILGetSize(item) - 2);
            platform::IExtractIconW* icon = nullptr;
            if (folder->GetUIObjectOf(nullptr, 1, one, platform::IID_IExtractIconW, nullptr,
                                      reinterpret_cast<void**>(&icon)) == platform::S_OK &&
                icon != nullptr) {
                // The location is used as the name of a theme icon. If it cannot be had, row.icon
                // stays empty and the row is shown without an image.
                char16_t where[128] = {};
                int index = 0;
                platform::UINT flags = 0;
                if (icon->GetIconLocation(0, where, 128, &index, &flags) == platform::S_OK) {
                    row.icon = Text(where);
                }
                icon->Release();
            }
            rows.push_back(std::move(row));
            platform::ILFree(item);
        }
        // Where this is: the last item's parsing name, and its address with the point in time
        // shown, as its parent gives them.
        if (const platform::ITEMIDLIST* last = platform::ILFindLastID(place.data())) {
            std::vector<std::uint8_t> parent(place.data(), last);
            parent.push_back(0);
            parent.push_back(0);
            if (platform::IShellFolder2* above = walker.Bind(parent)) {
                platform::STRRET name;
                if (above->GetDisplayNameOf(last, platform::SHGDN_FORPARSING, &name) ==
                    platform::S_OK) {
                    location = TakeText(name);
                }
                if (above->GetDisplayNameOf(
                        last, platform::SHGDN_FORADDRESSBAR | platform::SHGDN_FORPARSING, &name) ==
                    platform::S_OK) {
                    address = TakeText(name);
                }
                above->Release();
            }
        }
        folder->Release();
        if (rows.empty()) {
            message = "Nothing was backed up here.";
        }
        return std::function<void()>([this, listing] { OnListed(std::move(*listing)); });
    });
}

void NamespaceView::OnListed(Listing listing) {
    // Tested before m_place is replaced: after a refusal the view keeps its former place and
    // address, and only the rows go.
    if (listing.refused) {
        OnRefused(listing.message, listing.mauName);
        return;
    }
    m_place = std::move(listing.place);
    m_rows = std::move(listing.rows);
    m_location = listing.location;
    m_address = listing.address;
    m_message = listing.message;
    const auto& headers = listing.headers;
    const auto& widths = listing.widths;
    const auto& right = listing.right;
    // Drawing is held back until Thaw, so the list does not flicker while it is emptied and
    // filled. ClearAll drops the columns too, as another folder may have others.
    m_list->Freeze();
    m_list->ClearAll();
    // The items' theme icons, one image each name.
    auto* images = new wxImageList(16, 16, true);
    std::map<wxString, int> imageOf;
    for (const NamespaceRow& row : m_rows) {
        if (row.icon.empty() || imageOf.count(row.icon) != 0) {
            continue;
        }
        wxBitmap bitmap = wxArtProvider::GetBitmap(row.icon, wxART_LIST, wxSize(16, 16));
        // The image list holds 16 by 16 images, so an icon of another size is replaced as well as
        // a missing one. If the fallback has no bitmap either, -1 is stored and the row has no
        // image.
        if (!bitmap.IsOk() || bitmap.GetSize() != wxSize(16, 16)) {
            // A type the theme draws no icon for: a plain file's.
            bitmap = wxArtProvider::GetBitmap(row.file ? wxART_NORMAL_FILE : wxART_FOLDER,
                                              wxART_LIST, wxSize(16, 16));
        }
        imageOf[row.icon] = bitmap.IsOk() ? images->Add(bitmap) : -1;
    }
    // The list takes ownership, so the images are not deleted here and go when the next listing
    // assigns its own.
    m_list->AssignImageList(images, wxIMAGE_LIST_SMALL);
    // Widths come in characters and are turned into pixels, with floors of 6 pixels a character
    // and 8 characters a column. At 7 pixels, a width of 20 gives 140 and a width of 5 gives 8 * 7
    // = 56.
    const int charWidth = std::max(GetCharWidth(), 6);
    for (std::size_t c = 0; c < headers.size(); ++c) {
        m_list->AppendColumn(headers[c], right[c] ? wxLIST_FORMAT_RIGHT : wxLIST_FORMAT_LEFT,
                             std::max(widths[c], 8) * charWidth);
    }
    m_headers = headers;
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        const NamespaceRow& row = m_rows[r];
        const auto image = imageOf.find(row.icon);
        // Inserting at r keeps the list's row numbers equal to the indexes in m_rows, on which
        // SelectedItems, OpenRow and RestoreSelected depend.
        const long at =
            m_list->InsertItem(static_cast<long>(r), row.texts.empty() ? wxString() : row.texts[0],
                               image == imageOf.end() ? -1 : image->second);
        for (std::size_t c = 1; c < row.texts.size(); ++c) {
            m_list->SetItem(at, static_cast<int>(c), row.texts[c]);
        }
    }
    m_list->Thaw();
    m_path->SetLabel(m_address);
    m_status->SetLabel(m_message);
    UpdateButtons();
    Layout();
}

void NamespaceView::OnRefused(const wxString& message, const wxString& mauName) {
    // Both are emptied together, so no selected row is left that would index into m_rows.
    m_rows.clear();
    m_list->DeleteAllItems();
    m_message = message;
    m_status->SetLabel(m_message);
    if (m_refused) {
        return;  // told once
    }
    // Set before the notice is shown, so that another refusal arriving while it is open updates
    // the status line and does not open a second notice.
    m_refused = true;
    TellOtherUser(wxGetTopLevelParent(this), mauName);
    // A window of the view's own has nothing else to show.
    if (auto* frame = dynamic_cast<NamespaceFrame*>(GetParent())) {
        frame->Close();
    }
}

// An m_place with no bytes means nothing has been listed yet, while a bare terminator means the
// root. Up is off in both cases, and the first test keeps ILIsEmpty from getting a null pointer.
void NamespaceView::UpdateButtons() {
    m_backButton->Enable(!m_back.empty());
    m_upButton->Enable(!m_place.empty() && !platform::ILIsEmpty(m_place.data()));
}

void NamespaceView::OnRestoreButton() {
    if (m_list->GetSelectedItemCount() == 0) {
        m_status->SetLabel("Select the files, folders or versions to restore.");
        return;
    }
    // This way of restoring passes `false` for overwriting; questions about existing files belong
    // to the menu's commands.
    wxDirDialog dialog(this, "Restore to", wxString(), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) {
        RestoreSelected(dialog.GetPath(), false);
    }
}

// Builds the restore from the selected rows without going through the folder's menu. Items are
// passed with their length, so they need no terminator here.
void NamespaceView::RestoreSelected(const wxString& destination, bool overwrite) {
    std::vector<std::vector<std::uint8_t>> chosen;
    for (long row = m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
         row = m_list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        chosen.push_back(m_rows[row].item);
    }
    const std::u16string target = Utf16(destination);
    const std::vector<std::uint8_t> place = m_place;
    gui::PostRound<Walker>(m_worker, *this, m_walker, m_pending, [=, this](Walker& walker) {
        std::int64_t id = -1;
        wxString message = "The restore could not be queued.";
        platform::IShellFolder2* bound = walker.Bind(place);
        // The manifest and the place are reached through the concrete class, not the shell
        // interface. `folder` is another view of `bound` and has no reference of its own; `at`
        // refers into it, so `bound` is released after the build is queued. If a step fails, the
        // id stays -1 and the first message stands.
        auto* folder = dynamic_cast<Shell::NamespaceFolder*>(bound);
        std::shared_ptr<Shell::NamespaceStore> store;
        if (folder != nullptr && folder->GetManifest(&store) == platform::S_OK) {
            const Shell::NamespacePlace& at = folder->Place();
            std::vector<Shell::RestorePick> picks;
            for (const auto& bytes : chosen) {
                const auto item = Shell::ReadItem(bytes.data(), bytes.size());
                if (!item) {
                    continue;
                }
                // Compared against the whole mask, so an item sharing just some of its bits does
                // not pass, and tested ahead of the plain file case. A version is a row inside its
                // file's own place, so the pick takes the folder's path and the version's backup
                // time.
                const bool version =
                    (item->kind & Shell::kFileVersionItem) == Shell::kFileVersionItem;
                if (version) {
                    picks.push_back({at.path, item->file.backupTime});
                } else if ((item->kind & Shell::kFileItem) != 0) {
                    // A slash is added only where one is needed: "/home" and "a.txt" give
                    // "/home/a.txt", "/" gives "/a.txt", and an empty path gives the name alone.
                    // The pick carries the point in time the folder is shown at.
                    picks.push_back({at.path.empty() || at.path.back() == u'/'
                                         ? at.path + item->name
                                         : at.path + u'/' + item->name,
                                     at.time});
                } else if ((item->kind & Shell::kFolderItem) != 0) {
                    std::u16string path = at.path.empty() || at.path.back() == u'/'
                                              ? at.path + item->name
                                              : at.path + u'/' + item->name;
                    // A folder's path is made to end in one slash, "/home/docs/", which sets it
                    // apart from a file's path in the same list of picks.
                    if (path.back() != u'/') {
                        path += u'/';
                    }
                    picks.push_back({path, at.time});
                }
                // A point in time or a set is no file: nothing to restore from it.
            }
            Shell::RestoreTargetRules rules;
            rules.destination = target;
            rules.overwrite = overwrite;
            std::tie(id, message) = QueueRows(Shell::BuildRestore(*store, picks, rules));
        }
        if (bound != nullptr) {
            bound->Release();
        }
        return std::function<void()>([this, id, message] {
            // Set on failure too, so -1 here replaces the id of an earlier restore.
            m_restoreId = id;
            if (id >= 0 && m_send) {
                m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_RESTORE));
            }
            m_message = message;
            m_status->SetLabel(message);
        });
    });
}

NamespaceFrame::NamespaceFrame(NamespaceView::Sender send, const wxString& path)
    : wxFrame(nullptr, wxID_ANY, Branding::GetText(1002), wxDefaultPosition, wxSize(820, 480)) {
    // The view is a child window, so the frame destroys it. Being its direct parent is also what
    // lets OnRefused find this frame and close it, which it does not do for a view placed inside
    // another window.
    m_view = new NamespaceView(this, std::move(send));
    m_view->OpenAt(path);
}

}  // namespace brelloc::conf

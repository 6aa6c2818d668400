// The file manager's dialogs on a virtual display: the point-in-time choice across a
// daylight-saving change, the re-login dialogs against a scripted service peer, and the branded
// message-box buttons. Screenshots in screenshots/conf/shell/ of the build folder.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/calctrl.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf/shelldialogs/point_in_time_dialog.h"
#include "conf/shelldialogs/relabelled_box.h"
#include "conf/shelldialogs/relogin_dialogs.h"
#include "gui/testing/display.h"
#include "service/branding/branding.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/results/errorcodes.h"
#include "shell/local_time.h"
#include "testing/support/time_zone.h"

namespace {

using namespace brelloc;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;

using testing_support::ZoneFor;

// The texts of the brand the programs carry beside them.
void LoadBrandBundle() {
    // The bundle comes from the source tree named by the environment. A failed ASSERT leaves only
    // this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(std::filesystem::path(source) / "branding" / "oem.dat"));
}

// Hands the event to the handlers directly and returns once they have run, so a check may follow
// at once. No mouse is involved, and a disabled button gets the event too: a handler that must not
// act has to refuse by itself. The event can travel up to the dialog, so the button is set as its
// source.
void Click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

TEST(Dialogs, PointInTimeByLocalDaysAcrossADaylightSavingChange) {
    ASSERT_NO_FATAL_FAILURE(LoadBrandBundle());
    // The zone must be set before any time is built, as both the times and the dialog's days
    // depend on it. Berlin goes back an hour on 25 October 2026.
    ZoneFor berlin("Europe/Berlin");
    auto local = [](int month, int day, int hour, int minute) {
        return Shell::LocalTimeToUnixTime({2026, month, day, hour, minute, 0});
    };
    // The evening backup of the 25-hour day stays on its day.
    const std::vector<std::int64_t> times = {local(10, 24, 10, 0), local(10, 25, 9, 0),
                                             local(10, 25, 23, 30), local(11, 2, 12, 0)};

    {
        // A time of -1 stands for all versions: it opens the dialog with that choice set and the
        // calendar hidden, and OK gives it back.
        conf::PointInTimeDialog all(nullptr, times, -1);
        all.Show();
        guitesting::Settle(&all);
        EXPECT_TRUE(all.AllVersionsChoice()->GetValue());
        EXPECT_FALSE(all.Calendar()->IsShown());
        EXPECT_FALSE(all.TimesList()->IsShown());
        const int reduced = all.GetSize().GetHeight();
        Screenshot(&all, "conf/shell/point-in-time-all");
        Click(all.OkButton());
        EXPECT_EQ(-1, all.Time());
        // Choosing a time shows the calendar at full height; OK waits for a time.
        all.AtTimeChoice()->SetValue(true);
        // SetValue on a radio button sends no event, so the handler that unfolds the calendar runs
        // only on this one made by hand.
        wxCommandEvent radio(wxEVT_RADIOBUTTON, all.AtTimeChoice()->GetId());
        all.AtTimeChoice()->ProcessWindowEvent(radio);
        guitesting::Settle(&all);
        EXPECT_TRUE(all.Calendar()->IsShown());
        EXPECT_GT(all.GetSize().GetHeight(), reduced);
        Click(all.OkButton());
        EXPECT_EQ(-1, all.Time()) << "OK without a time changes nothing";
        all.Destroy();
    }

    // Opened on the 23:30 backup: its day, the 25th, lists two times, 9:00 at index 0 and 23:30 at
    // index 1, which comes up selected.
    conf::PointInTimeDialog dialog(nullptr, times, times[2]);
    dialog.Show();
    guitesting::Settle(&dialog);
    EXPECT_TRUE(dialog.AtTimeChoice()->GetValue());
    ASSERT_EQ(2u, dialog.TimesList()->GetCount());
    EXPECT_EQ(wxDateTime(static_cast<time_t>(times[1])).FormatTime(),
              dialog.TimesList()->GetString(0));
    EXPECT_EQ(1, dialog.TimesList()->GetSelection());
    // Day d of the month is bit d - 1, so the 24th and 25th are bits 23 and 24. The 23:30 backup
    // lies 24.5 hours after its day's midnight; counting a day as 24 hours would put it on the
    // 26th and set bit 25 too.
    EXPECT_EQ((1u << 23) | (1u << 24), dialog.MarkedDays());
    wxDateTime lower, upper;
    ASSERT_TRUE(dialog.Calendar()->GetDateRange(&lower, &upper));
    // The range starts on the first day of the earliest backup's month, not on the 24th, and ends
    // on the very day of the latest backup.
    EXPECT_EQ(wxDateTime(1, wxDateTime::Oct, 2026), lower.GetDateOnly());
    EXPECT_EQ(wxDateTime(2, wxDateTime::Nov, 2026), upper.GetDateOnly());
    Screenshot(&dialog, "conf/shell/point-in-time-day");

    dialog.ChooseDate(2026, 10, 26);  // no backup that day
    EXPECT_EQ(0u, dialog.TimesList()->GetCount());
    // With the list empty there is nothing to accept, so Time keeps what the dialog was opened
    // with.
    Click(dialog.OkButton());
    EXPECT_TRUE(dialog.IsShown()) << "OK without a time keeps the dialog";
    EXPECT_EQ(times[2], dialog.Time());
    dialog.ChooseDate(2026, 11, 2);  // another month: its own marks
    EXPECT_EQ(1u << 1, dialog.MarkedDays());
    ASSERT_EQ(1u, dialog.TimesList()->GetCount());
    // SetSelection sends no event either, so the time accepted below cannot depend on a selection
    // handler having run.
    dialog.TimesList()->SetSelection(0);
    Click(dialog.OkButton());
    EXPECT_EQ(times[3], dialog.Time());
    dialog.Destroy();
}

// Plays the service: records what the dialogs send and answers on a thread of its own, as the
// pipe thread does.
class ScriptedPeer : public conf::ServicePeer {
public:
    // Ids start at 0, and a dialog counts as waiting from 0 up, so the very first listener also
    // checks that 0 is not taken for "none". An id is not given out twice.
    int Register(Shell::PipeMessageCallback callback) override {
        std::lock_guard hold(m_lock);
        m_callbacks[m_next] = std::move(callback);
        return m_next++;
    }
    void Unregister(int id) override {
        std::lock_guard hold(m_lock);
        m_callbacks.erase(id);
    }
    bool Send(const pipe::PipeMessageBase& message) override {
        std::lock_guard hold(m_lock);
        // The message stays the caller's; the clone is what the checks read later, after the
        // caller's own is gone.
        m_sent.push_back(message.Clone());
        return true;
    }
    // Delivers `message` to every callback registered now, from another thread.
    void Answer(const pipe::PipeMessageBase& message) {
        // The join keeps the captured references valid and means every callback has returned when
        // Answer does. The GUI thread is blocked meanwhile, so a callback must not wait for it,
        // and whatever it queued is handled only when the test pumps events afterwards.
        std::thread pipeThread([&] {
            std::map<int, Shell::PipeMessageCallback> callbacks;
            {
                std::lock_guard hold(m_lock);
                // Copied under the lock but called without it: the mutex is not recursive, so a
                // callback that calls Unregister or Send here would otherwise lock up. A callback
                // removed during the round is still called from the copy.
                callbacks = m_callbacks;
            }
            for (auto& [id, callback] : callbacks) {
                callback(message);
            }
        });
        pipeThread.join();
    }
    // Zero shows that a dialog or a page request has let go of the peer.
    std::size_t Listeners() {
        std::lock_guard hold(m_lock);
        return m_callbacks.size();
    }
    std::size_t SentCount() {
        std::lock_guard hold(m_lock);
        return m_sent.size();
    }
    template <class T>
    const T* Sent(std::size_t i) {
        std::lock_guard hold(m_lock);
        // Null for an index past the end and for a message of another type alike. The pointer
        // stays good while the peer lives, since m_sent only grows and growing moves the owning
        // pointers, not the messages.
        return i < m_sent.size() ? dynamic_cast<const T*>(m_sent[i].get()) : nullptr;
    }

private:
    std::mutex m_lock;
    int m_next = 0;
    std::map<int, Shell::PipeMessageCallback> m_callbacks;
    std::vector<std::unique_ptr<pipe::PipeMessageBase>> m_sent;
};

// Answers reach the dialog as events: served until `done`.
void Serve(const std::function<bool()>& done, const char* what) {
    ASSERT_TRUE(PumpUntil(done, what));
}

TEST(Dialogs, PasswordReloginWaitsThroughInterimAnswersAndRetriesAfterAnError) {
    ASSERT_NO_FATAL_FAILURE(LoadBrandBundle());
    ScriptedPeer peer;
    conf::PasswordReloginDialog dialog(nullptr, peer, "someone@example.com");
    std::vector<wxString> errors;
    // Collecting the texts keeps a modal message box from holding up the test.
    dialog.SetErrorSink([&](const wxString& text) { errors.push_back(text); });
    dialog.Show();
    guitesting::Settle(&dialog);
    Click(dialog.OkButton());
    EXPECT_EQ(0u, peer.SentCount()) << "no password yet";
    // The last character is one in the box but two bytes in UTF-8, so the message must carry 9
    // bytes for 8 characters.
    dialog.PasswordBox()->SetValue(wxString::FromUTF8("s3cret \xc3\xa9"));
    Screenshot(&dialog, "conf/shell/relogin-password");

    Click(dialog.OkButton());
    ASSERT_EQ(1u, peer.SentCount());
    const auto* sent = peer.Sent<pipe::RefreshTokenPipeMessage>(0);
    ASSERT_NE(nullptr, sent);
    EXPECT_EQ("someone@example.com", sent->username);
    EXPECT_EQ(std::string("s3cret \xc3\xa9"), sent->password) << "the password as UTF-8 bytes";
    EXPECT_TRUE(sent->tokenForRestore);
    EXPECT_TRUE(dialog.Waiting());
    EXPECT_EQ(Branding::GetText(1248), dialog.OkButton()->GetLabel());
    // This click reaches the handler whatever the button's state, so it is the handler that has to
    // hold back a second request.
    Click(dialog.OkButton());
    EXPECT_EQ(1u, peer.SentCount()) << "one request while waiting";
    Screenshot(&dialog, "conf/shell/relogin-password-waiting");

    // Interim answers change nothing; a failure shows its text and leaves the form for another
    // try, listening no more.
    for (const std::uint32_t interim : {conf::kReloginPending, conf::kReloginPendingToo}) {
        // The answers stay queued until Serve pumps. Events are handled in the order they were
        // queued, so once the refusal's text shows, both interim answers have been through the
        // dialog.
        peer.Answer(pipe::RefreshTokenResultPipeMessage(interim));
    }
    const std::uint32_t refused = static_cast<std::uint32_t>(EC_CLIENT_5);
    peer.Answer(pipe::RefreshTokenResultPipeMessage(refused));
    Serve([&] { return !errors.empty(); }, "the refusal's text");
    EXPECT_EQ(GetErrorMessage(EC_CLIENT_5), errors.front());
    EXPECT_FALSE(dialog.Waiting());
    EXPECT_EQ(0u, peer.Listeners());
    EXPECT_TRUE(dialog.PasswordBox()->IsEnabled());
    EXPECT_EQ(Branding::GetText(1381), dialog.OkButton()->GetLabel());

    // The password is not typed again. An empty box sends nothing, as the first click showed, so a
    // second request also proves that the refusal left the text in place.
    Click(dialog.OkButton());
    EXPECT_EQ(2u, peer.SentCount());
    peer.Answer(pipe::RefreshTokenResultPipeMessage(0));
    // The dialog was shown without a modal loop, so its end shows as being hidden, with the result
    // in the return code.
    Serve([&] { return !dialog.IsShown(); }, "the dialog's end on success");
    EXPECT_EQ(wxID_OK, dialog.GetReturnCode());
    EXPECT_EQ(0u, peer.Listeners());
    EXPECT_EQ(1u, errors.size());
}

TEST(Dialogs, DirectoryReloginOpensTheBrowserAndResendsOnTheAuthorisationCode) {
    ASSERT_NO_FATAL_FAILURE(LoadBrandBundle());
    ScriptedPeer peer;
    int pagesOpened = 0;
    conf::DirectoryReloginDialog dialog(nullptr, peer, "corp", 7, [&] { ++pagesOpened; });
    dialog.Show();
    // Show runs no modal loop, so the first request has to be started by hand.
    dialog.Start();
    guitesting::Settle(&dialog);
    Screenshot(&dialog, "conf/shell/relogin-directory");
    ASSERT_EQ(1u, peer.SentCount());
    const auto* first = peer.Sent<pipe::RefreshNetworkCredTokenPipeMessage>(0);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("corp", first->subdomain);
    EXPECT_TRUE(first->forRestore);
    EXPECT_EQ(7u, first->sessionId);
    EXPECT_FALSE(first->webAuth);

    // This answer opens the page but neither ends the wait nor sends anything; the second request
    // goes out only when the authorisation code arrives, now with webAuth set.
    peer.Answer(pipe::RefreshTokenResultPipeMessage(conf::kReloginNeedsBrowser));
    Serve([&] { return pagesOpened == 1; }, "the sign-in page");
    peer.Answer(pipe::RefreshTokenResultPipeMessage(conf::kReloginPendingToo));
    peer.Answer(pipe::NetworkCredAuthCodePipeMessage("code"));
    Serve([&] { return peer.SentCount() == 2; }, "the request again");
    const auto* again = peer.Sent<pipe::RefreshNetworkCredTokenPipeMessage>(1);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->webAuth);
    EXPECT_TRUE(dialog.Waiting());
    peer.Answer(pipe::RefreshTokenResultPipeMessage(0));
    Serve([&] { return !dialog.IsShown(); }, "the dialog's end on success");
    EXPECT_EQ(wxID_OK, dialog.GetReturnCode());
    // Still one: the repeated request must not open the page a second time.
    EXPECT_EQ(1, pagesOpened);

    // A failure stops the wait; Cancel alone is left, and later answers are dropped.
    conf::DirectoryReloginDialog failing(nullptr, peer, "corp", 7, [&] { ++pagesOpened; });
    std::vector<wxString> errors;
    failing.SetErrorSink([&](const wxString& text) { errors.push_back(text); });
    failing.Show();
    failing.Start();
    peer.Answer(pipe::RefreshTokenResultPipeMessage(static_cast<std::uint32_t>(EC_CLIENT_5)));
    Serve([&] { return !errors.empty(); }, "the failure's text");
    EXPECT_FALSE(failing.Waiting());
    peer.Answer(pipe::NetworkCredAuthCodePipeMessage("late"));
    guitesting::Settle(&failing);
    // Two requests came from the first dialog and one from this one; a fourth would mean that the
    // late code had been acted on.
    EXPECT_EQ(3u, peer.SentCount()) << "no request after the wait ended";
    EXPECT_TRUE(failing.IsShown());
}

TEST(Dialogs, SignInPageAskedOfTheServiceAndOpenedOnceAnswered) {
    ScriptedPeer peer;
    std::vector<wxString> opened;
    // Stands in for the desktop's browser; true reports the page as opened.
    const auto open = [&](const wxString& address) {
        opened.push_back(address);
        return true;
    };
    conf::OpenSignInPageThroughService(peer, open);
    ASSERT_EQ(1u, peer.SentCount());
    const auto* asked = peer.Sent<pipe::PipeMessage>(0);
    ASSERT_NE(nullptr, asked);
    EXPECT_EQ(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN, asked->id);
    // Another message of the service opens nothing; its answer opens the page, once.
    peer.Answer(pipe::RefreshTokenResultPipeMessage(conf::kReloginPending));
    const wxString page = "https://sso.example.com/corp/authorize?state=abc";
    peer.Answer(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN, page));
    // The listener goes when the answer is taken. Had the unrelated message before it ended the
    // request, the page would be missing from `opened` below.
    Serve([&] { return peer.Listeners() == 0; }, "the answer taken");
    // The address differs, so a second opening would show up in the list. Nothing is expected to
    // happen, so there is no condition to wait for; the pending events are simply run before the
    // check.
    peer.Answer(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN, page + "x"));
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(std::vector<wxString>{page}, opened);

    // An answer without an address (no sign-on server set) opens nothing; a second request
    // replaces one still unanswered.
    conf::OpenSignInPageThroughService(peer, open);
    conf::OpenSignInPageThroughService(peer, open);
    EXPECT_EQ(1u, peer.Listeners());
    peer.Answer(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN, wxString()));
    Serve([&] { return peer.Listeners() == 0; }, "the empty answer taken");
    // The one opening is that of the first request; the empty address added none.
    EXPECT_EQ(1u, opened.size());
}

TEST(Dialogs, RelabelledBoxesCarryTheirOwnLabels) {
    ASSERT_NO_FATAL_FAILURE(LoadBrandBundle());
    // GTK writes a label's mnemonic with "_".
    auto gtkLabel = [](wxString text) {
        text.Replace("&", "_");
        return text;
    };
    const conf::ButtonLabels labels = conf::RestoreQuestionLabels();
    auto question = conf::MakeRelabelledBox(nullptr, "Restore over the file?", "Restore",
                                            wxYES_NO | wxCANCEL, labels);
    // An untouched box supplies the toolkit's own labels, so the comparisons hold in whatever
    // language the test runs.
    wxMessageDialog stock(nullptr, "Plain", "Plain", wxYES_NO | wxCANCEL);
    EXPECT_EQ(gtkLabel(Branding::GetText(1719)), question->GetYesLabel());
    EXPECT_EQ(gtkLabel(Branding::GetText(1720)), question->GetNoLabel());
    // The restore question gives no label for Cancel, so the button keeps the stock one.
    EXPECT_EQ(stock.GetCancelLabel(), question->GetCancelLabel());
    // A box without those buttons is shown as it is; a second box keeps its own labels.
    auto okOnly = conf::MakeRelabelledBox(nullptr, "Done", "Restore", wxOK, labels);
    wxMessageDialog stockOk(nullptr, "Plain", "Plain", wxOK);
    EXPECT_EQ(stockOk.GetOKLabel(), okOnly->GetOKLabel());
    auto other =
        conf::MakeRelabelledBox(nullptr, "Other", "Other", wxYES_NO, {{wxID_YES, "Replace"}});
    EXPECT_EQ("Replace", other->GetYesLabel());
    EXPECT_EQ(stock.GetNoLabel(), other->GetNoLabel());
    // Read again after the other boxes were made, to show that the labels belong to one box and
    // are not shared.
    EXPECT_EQ(gtkLabel(Branding::GetText(1719)), question->GetYesLabel());
}

}  // namespace

int main(int argc, char** argv) {
    // A window needs a running wxApp, so the run goes through the window test helper instead of
    // starting gtest directly.
    return brelloc::guitesting::RunWindowTests(argc, argv, "Dialogs", std::chrono::milliseconds{0});
}

/*
 * Takes caption and text from one OtherUserNotice call, so the wording for named and unnamed users
 * is decided there.
 */
#include "conf/shelldialogs/other_user_box.h"

#include "gui/widgets/alert_box.h"
#include "service/helpers/mau_check.h"

namespace brelloc::conf {

void TellOtherUser(wxWindow* parent, const wxString& mauName) {
    const MauNotice notice = OtherUserNotice(mauName);
    gui::Ask(parent, notice.caption, notice.text, gui::AlertBox::Icon::Warning,
             gui::AlertBox::Buttons::Ok);
}

}  // namespace brelloc::conf

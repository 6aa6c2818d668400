// The hyperlink control and the skin fonts on a display (run under xvfb-run).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/popupwin.h>
#include <wx/settings.h>

#include <memory>
#include <vector>

#include "gui/widgets/hyperlink.h"
#include "gui/widgets/skinfonts.h"
#include "gui/widgets/tracking_tooltip.h"

namespace {

// Each test gets a link inside a fresh frame, with the opener replaced by one that records the
// target in `opened` and reports success. Nothing is launched, and the size of `opened` tells how
// often the link was activated.
class HyperLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "links");
        link = new wxHyperLink;
        ASSERT_TRUE(link->Create(frame, wxID_ANY, "https://example.invalid/label"));
        wxHyperLink::SetOpenerForTesting([this](const wxString& target) {
            opened.push_back(target);
            return true;
        });
    }
    void TearDown() override {
        // The opener captured this fixture by pointer, so it is taken out before the fixture goes.
        // The link needs no call of its own: it is the frame's child and goes with it.
        wxHyperLink::SetOpenerForTesting(nullptr);
        frame->Destroy();
    }
    // ProcessEvent runs the handlers before it returns, so a test can check the outcome on the
    // next line without an event loop.
    bool send(wxEvent& event) {
        event.SetEventObject(link);
        return link->GetEventHandler()->ProcessEvent(event);
    }
    void click() {
        wxMouseEvent down(wxEVT_LEFT_DOWN);
        send(down);
    }

    wxFrame* frame = nullptr;
    wxHyperLink* link = nullptr;
    std::vector<wxString> opened;
};

TEST_F(HyperLinkTest, CreatedAsALink) {
    EXPECT_EQ(wxColour("BLUE"), link->GetForegroundColour());
    EXPECT_TRUE(link->GetFont().GetUnderlined());
    EXPECT_FALSE(link->IsVisited());
    EXPECT_TRUE(link->HasFlag(wxTRANSPARENT_WINDOW));
    // The URL stays empty although the label looks like one; activation then falls back to the
    // label, as the next test shows.
    EXPECT_EQ("", link->GetURL());
}

TEST_F(HyperLinkTest, ActivationOpensTheUrlOrLabelUnlessTheOwnerHandlesIt) {
    click();
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ("https://example.invalid/label", opened[0]);  // no URL: the label
    EXPECT_TRUE(link->IsVisited());
    EXPECT_EQ(wxColour("PURPLE"), link->GetForegroundColour());

    link->SetURL("https://example.invalid/target");
    // The double click is sent without a left-down before it, so the second entry in `opened`
    // comes from the double click alone.
    wxMouseEvent twice(wxEVT_LEFT_DCLICK);
    send(twice);
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ("https://example.invalid/target", opened[1]);

    int handled = 0;
    // The handler does not call Skip, so the button event counts as handled and the link leaves
    // the opening to its owner.
    link->Bind(wxEVT_BUTTON, [&](wxCommandEvent& event) {
        EXPECT_EQ(link, event.GetEventObject());
        EXPECT_EQ(link->GetId(), event.GetId());
        ++handled;
    });
    click();
    EXPECT_EQ(1, handled);
    EXPECT_EQ(2u, opened.size());  // the owner took it: nothing opened
}

TEST_F(HyperLinkTest, EnterActivatesOtherKeysPassOn) {
    wxKeyEvent enter(wxEVT_KEY_DOWN);
    enter.m_keyCode = WXK_RETURN;
    send(enter);
    EXPECT_EQ(1u, opened.size());
    wxKeyEvent other(wxEVT_KEY_DOWN);
    other.m_keyCode = 'A';
    send(other);
    // A skipped event goes on to other handlers; without that the link would swallow keys meant
    // for its parent.
    EXPECT_TRUE(other.GetSkipped());
    EXPECT_EQ(1u, opened.size());
}

TEST_F(HyperLinkTest, HoverColoursAndVisitedColourAfterLeaving) {
    link->SetHoverColour(*wxGREEN);
    wxMouseEvent enter(wxEVT_ENTER_WINDOW);
    send(enter);
    EXPECT_TRUE(link->IsHovered());
    EXPECT_EQ(*wxGREEN, link->GetForegroundColour());
    wxMouseEvent leave(wxEVT_LEAVE_WINDOW);
    send(leave);
    EXPECT_FALSE(link->IsHovered());
    EXPECT_EQ(wxColour("BLUE"), link->GetForegroundColour());
    // From here the link is visited, so leaving it must bring back purple where the same step gave
    // blue above.
    click();
    send(enter);
    send(leave);
    EXPECT_EQ(wxColour("PURPLE"), link->GetForegroundColour());
    link->SetNormalColour(*wxBLACK);  // visited: the normal colour is only stored
    EXPECT_EQ(wxColour("PURPLE"), link->GetForegroundColour());
    link->SetVisitedColour(*wxCYAN);
    EXPECT_EQ(*wxCYAN, link->GetForegroundColour());
}

// A disabled link answers neither the pointer nor Return, and one under the pointer when it is
// disabled loses its hover colour.
TEST_F(HyperLinkTest, ADisabledLinkAnswersNothing) {
    wxMouseEvent enter(wxEVT_ENTER_WINDOW);
    send(enter);
    ASSERT_TRUE(link->IsHovered());
    link->Disable();
    // No leave event was sent: disabling has to drop the hover state by itself.
    EXPECT_FALSE(link->IsHovered());
    EXPECT_EQ(wxColour("BLUE"), link->GetForegroundColour());
    // These events go straight to the link's handler, so what is tested is the link's own refusal,
    // not the toolkit keeping input from a disabled window.
    send(enter);
    EXPECT_FALSE(link->IsHovered());
    click();
    wxKeyEvent enterKey(wxEVT_KEY_DOWN);
    enterKey.m_keyCode = WXK_RETURN;
    send(enterKey);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(link->IsVisited());
    link->Enable();
    click();
    EXPECT_EQ(1u, opened.size());
}

// Under the pointer the label is drawn in the font the link was given last, underlined: never
// in another face or size than the one its label was measured in.
TEST_F(HyperLinkTest, TheHoverFontFollowsTheFont) {
    // Both size and face differ from the link's first font, so a hover font still derived from the
    // old one fails the checks.
    wxFont font(wxFontInfo(link->GetFont().GetPointSize() + 6).FaceName("DejaVu Serif"));
    link->SetFont(font);
    EXPECT_EQ(font.GetPointSize(), link->GetHoverFont().GetPointSize());
    EXPECT_EQ(font.GetFaceName(), link->GetHoverFont().GetFaceName());
    EXPECT_TRUE(link->GetHoverFont().GetUnderlined());
}

TEST_F(HyperLinkTest, LabelsResizeUnlessToldNot) {
    const wxSize before = link->GetSize();
    link->SetLabel("https://example.invalid/label");
    EXPECT_EQ(before, link->GetSize());
    link->SetLabel("https://example.invalid/a-much-longer-label-than-before");
    const wxSize longer = link->GetSize();
    EXPECT_GT(longer.x, before.x);

    // The bit is added to the present style, so the other flags stay. With it set, a longer label
    // must leave the size as it was.
    link->SetWindowStyleFlag(link->GetWindowStyleFlag() | 0x0001);
    link->SetLabel("https://example.invalid/an-even-longer-label-than-the-longer-one-before");
    EXPECT_EQ(longer, link->GetSize());
}

TEST_F(HyperLinkTest, MaxWidthEllipsizesTheLabel) {
    // 400 letters are far wider than 200 pixels in a readable font, so the limit set next has
    // something to cut.
    link->SetLabel(wxString('w', 400));
    EXPECT_GT(link->GetBestSize().x, 200);
    link->SetMaxWidth(200);
    EXPECT_EQ(static_cast<unsigned>(wxHyperLink::kEndEllipsis), link->GetTextFormat());
    EXPECT_LE(link->GetBestSize().x, 200);
    wxClientDC dc(link);
    // The text must be measured in the link's own font, as widths taken in the context's default
    // font would not match the label's.
    dc.SetFont(link->GetFont());
    const wxString shown = link->DisplayedLabel(dc, 200);
    EXPECT_TRUE(shown.EndsWith("...")) << shown;
    EXPECT_LE(dc.GetTextExtent(shown).x, 200);
    // Zero lifts the limit, and the best size is again that of the whole label.
    link->SetMaxWidth(0);
    EXPECT_GT(link->GetBestSize().x, 200);
    // An empty label keeps a line's height and no width.
    link->SetLabel("");
    EXPECT_EQ(0, link->GetBestSize().x);
    EXPECT_GT(link->GetBestSize().y, 0);
}

// The tip stands where its owner puts it and follows each move, with the text of the moment.
TEST(TrackingToolTip, ShownWhereToldFollowsAndHides) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "tips");
    frame->Show();
    {
        // The inner block ends the tip before the frame: its destructor calls Destroy on a window
        // that is the frame's child and would go with the frame.
        TrackingToolTip tip;
        tip.Show(10, 10, "before its window");
        EXPECT_FALSE(tip.IsShown());
        tip.Create(frame);
        // The ampersand has to come back unchanged from Text, neither doubled nor taken for a
        // mnemonic.
        tip.Show(40, 50, "Cannot reach the server & its proxy");
        ASSERT_TRUE(tip.IsShown());
        EXPECT_TRUE(tip.Window()->IsShown());
        EXPECT_EQ(wxPoint(40, 50), tip.Window()->GetScreenPosition());
        EXPECT_EQ("Cannot reach the server & its proxy", tip.Text());
        const wxSize oneLine = tip.Window()->GetSize();
        tip.Show(90, 70, "Cannot reach the server & its proxy, nor any other way out");
        EXPECT_EQ(wxPoint(90, 70), tip.Window()->GetScreenPosition());
        EXPECT_GT(tip.Window()->GetSize().GetWidth(), oneLine.GetWidth());
        tip.Hide();
        EXPECT_FALSE(tip.IsShown());
        EXPECT_FALSE(tip.Window()->IsShown());
        EXPECT_EQ("", tip.Text());
    }
    frame->Destroy();
}

TEST(SkinFonts, BuiltOnceInTheirSizes) {
    // The table lasts for the whole process, so this holds only while nothing run earlier in this
    // program has called InitSkinFonts.
    EXPECT_FALSE(GetSkinFont(0).IsOk());
    InitSkinFonts();
    // Copies of a wxFont share their reference data, so an equal pointer after the second call
    // shows that the fonts were not built anew.
    const wxObjectRefData* first = GetSkinFont(0).GetRefData();
    InitSkinFonts();
    EXPECT_EQ(first, GetSkinFont(0).GetRefData());
    for (std::size_t i = 0; i < kSkinFontCount; ++i) {
        const wxFont& font = GetSkinFont(i);
        ASSERT_TRUE(font.IsOk()) << i;
        EXPECT_EQ(GetSkinFontSpec(i).points, font.GetPointSize()) << i;
        EXPECT_EQ(GetSkinFontSpec(i).weight, font.GetWeight()) << i;
        EXPECT_FALSE(font.GetUnderlined());
        EXPECT_EQ(kSkinFontFace, font.GetFaceName());
    }
    EXPECT_FALSE(GetSkinFont(kSkinFontCount).IsOk()) << "the slot never filled";
    // Past the table, and an index counted down from 0: the controls' default font.
    const wxFont standard = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    // With eight fonts these are index 9 and the largest std::size_t, which is what -1 becomes.
    // Index 8 is the slot checked above.
    for (std::size_t outside : {kSkinFontCount + 1, static_cast<std::size_t>(-1)}) {
        EXPECT_EQ(standard, GetSkinFont(outside)) << outside;
    }
}

}  // namespace

// The toolkit has to be up before the first fixture makes a frame, so main starts it by hand. No
// main loop is entered; the tests send their events themselves.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit cannot start: no display\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}

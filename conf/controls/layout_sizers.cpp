/*
 * Provides two sizers: one wraps a text to the width it is given and lets further windows flow on
 * after its last line, the other lays its children over each other in the same space. The wrapping
 * sizer keeps the unbroken text in m_label, as the window itself holds the wrapped one, and passes
 * the last line from Rewrap to FlowWindows in m_rest. Its height is known only once it has a
 * width, so a layout that changes the wrapping asks the parent for another. The overlapping
 * sizer's CalcMin must run before its layout, which uses the largest proportion found there.
 */
#include "conf/controls/layout_sizers.h"

#include <wx/dcclient.h>
#include <wx/event.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/window.h>

#include <algorithm>

#include "conf/controls/wrap_label.h"
#include "gui/widgets/hyperlink.h"

namespace brelloc::conf {

namespace {

constexpr int kSmallest = 10;
// A flowed text has no line limit of its own: this many lines keep a runaway text bounded.
constexpr int kFlowLineLimit = 1000;

bool IsLink(const wxWindow* window) {
    return dynamic_cast<const wxHyperLink*>(window) != nullptr ||
           dynamic_cast<const wxHyperlinkCtrlBase*>(window) != nullptr;
}

int Ascent(wxWindow* window) {
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return dc.GetFontMetrics().ascent;
}

wxString LastLine(const wxString& text) {
    const size_t end = text.rfind('\n');
    return end == wxString::npos ? text : text.substr(end + 1);
}

// A window's size as its label needs it. Not its current size: a text's best size changes
// without a resize when the window system styles it (once shown, in its final font).
wxSize OwnSize(wxWindow* window) {
    return window->GetBestSize();
}

void ShowLabel(wxWindow* window, const wxString& label) {
    window->SetLabel(label);
    // A text that does not resize itself keeps the best size of its old label otherwise.
    window->InvalidateBestSize();
}

}  // namespace

// Cuts the text after `limit` lines; 0 or less means no limit. With a limit of 2, "a\nb\nc"
// returns "a\nb" and puts "c" in `rest`. When nothing is cut, `rest` is the last line of the whole
// text.
wxString KeepLines(const wxString& text, int limit, wxString* rest) {
    if (limit > 0) {
        size_t at = wxString::npos;
        size_t from = 0;
        for (int line = 0; line < limit; ++line) {
            at = text.find('\n', from);
            if (at == wxString::npos) {
                break;
            }
            from = at + 1;
        }
        if (at != wxString::npos) {
            *rest = text.substr(at + 1);
            return text.substr(0, at);
        }
    }
    *rest = LastLine(text);
    return text;
}

// ---- wrapping sizer ----

wxWrappingSizer::wxWrappingSizer(wxWindow* text, int lineLimit, int gap)
    : m_label(text->GetLabel()), m_rest(m_label), m_lineLimit(lineLimit), m_gap(gap) {
    // The text has to be the first child: TextWindow and PlaceText take the front item, and
    // FlowWindows starts at the one after it.
    Add(text, 0, 0, 0);
}

wxWindow* wxWrappingSizer::TextWindow() const {
    return m_children.empty() ? nullptr : m_children.front()->GetWindow();
}

void wxWrappingSizer::SetLabel(const wxString& text) {
    m_label = m_rest = text;
    wxWindow* window = TextWindow();
    if (window == nullptr) {
        return;
    }
    if (m_size.x > 0) {
        Rewrap(m_size.x, m_flow && m_lineLimit == 0 ? kFlowLineLimit : m_lineLimit);
    } else if (window->GetLabel() != text) {
        ShowLabel(window, text);  // no width yet: the first layout wraps it
    }
}

void wxWrappingSizer::AddWindow(wxWindow* window) {
    // A link may overlap the text's window: it must stay on top to take its clicks.
    if (IsLink(window)) {
        window->Raise();
    }
    m_flow = true;
    Add(window, 0, 0, 0);
}

bool wxWrappingSizer::Rewrap(int width, int limit) {
    wxWindow* window = TextWindow();
    // Wraps the original label and not the window's, so that breaks made for a narrow width vanish
    // when the sizer gets wider.
    const wxString wrapped = WrapTextToWidth(window, m_label, width);
    m_wrapped = true;
    const wxString shown = KeepLines(wrapped, limit, &m_rest);
    // The windows follow the last line on show, so the remainder that KeepLines cut off is of no
    // use here.
    if (m_flow) {
        m_rest = LastLine(shown);
    }
    // An unchanged label reports false, which ends the cycle: the layout that follows a posted
    // size event posts no further one at the same width.
    if (shown == window->GetLabel()) {
        return false;
    }
    ShowLabel(window, shown);
    return true;
}

wxSize wxWrappingSizer::CalcMin() {
    wxWindow* text = TextWindow();
    if (text == nullptr) {
        return wxSize(kSmallest, kSmallest);
    }
    if (!m_flow) {
        // Before the first wrapping the text would ask for its full unbroken length, so a token
        // width is reported and the parent decides.
        return m_wrapped ? text->GetBestSize() : wxSize(kSmallest, text->GetBestSize().y);
    }
    int width = kSmallest;
    int height = kSmallest;
    int bottom = 0;
    bool first = true;
    // Rows are worked out from where the last layout put the windows. `bottom` is the lower edge
    // of the rows so far: with a text 16 high at y 0, a link 16 high at y 16 starts a new row and
    // raises the height to 32.
    for (wxSizerItem* item : m_children) {
        wxWindow* window = item->GetWindow();
        if (window == nullptr || !item->IsShown()) {
            continue;
        }
        const wxPoint at = window->GetPosition();
        const wxSize size = window->GetBestSize();
        if (first) {
            width = size.x;
            height = size.y;
            bottom = at.y + size.y;
            first = false;
        } else if (at.y + size.y <= bottom) {
            width += m_gap + size.x;  // on the row above
        } else if (at.y >= bottom) {
            height += size.y;  // a row of its own
            bottom += size.y;
            width = std::max(width, size.x);
        } else {
            // The window begins above the bottom edge but ends below it, so it shares the row, and
            // a taller one makes the row higher.
            if (size.y > height) {
                height = size.y;
                bottom = at.y + size.y;
            }
            width += m_gap + size.x;
        }
    }
    // Widths can add up over several rows, so the sum is held to the width the sizer really has.
    if (m_size.x > 0 && width >= m_size.x) {
        width = m_size.x;
    }
    return m_wrapped ? wxSize(width, height) : wxSize(kSmallest, height);
}

void wxWrappingSizer::RepositionChildren(const wxSize&) {
    wxWindow* text = TextWindow();
    if (text == nullptr) {
        return;
    }
    const int limit = m_flow && m_lineLimit == 0 ? kFlowLineLimit : m_lineLimit;
    if (m_size.x > 0 && Rewrap(m_size.x, limit)) {
        if (wxWindow* parent = text->GetParent()) {
            // The new height reaches the parent's layout once this one is over (a nested
            // layout would be overwritten by the rest of the running one).
            wxSizeEvent resized(parent->GetClientSize(), parent->GetId());
            resized.SetEventObject(parent);
            parent->GetEventHandler()->AddPendingEvent(resized);
        }
    }
    // Centred only while nothing was broken or cut, except in flow mode.
    PlaceText(m_flow || text->GetLabel() == m_label);
    if (m_flow) {
        FlowWindows();
    }
}

void wxWrappingSizer::PlaceText(bool centre) {
    wxSizerItem* item = m_children.front();
    wxWindow* text = item->GetWindow();
    const int flags = item->GetFlag();
    // An expanded text takes the whole area, so alignment has no meaning for it. Right alignment
    // holds for broken text too; centring depends on the caller.
    if ((flags & wxEXPAND) != 0) {
        item->SetDimension(m_position, m_size);
        return;
    }
    const wxSize size = OwnSize(text);
    wxPoint at = m_position;
    if ((flags & wxALIGN_RIGHT) != 0) {
        at.x += m_size.x - size.x;
    } else if ((flags & wxALIGN_CENTER_HORIZONTAL) != 0 && centre) {
        at.x += (m_size.x - size.x) / 2;
    }
    item->SetDimension(at, size);
}

void wxWrappingSizer::FlowWindows() {
    wxWindow* text = TextWindow();
    const wxSize client = text->GetClientSize();
    // A text without width has no last line to measure from yet.
    if (client.x == 0) {
        return;
    }
    int lineWidth = 0;
    int lineHeight = 0;
    int textAscent = 0;
    {
        wxClientDC dc(text);
        dc.SetFont(text->GetFont());
        dc.GetTextExtent(m_rest, &lineWidth, &lineHeight);
        const wxFontMetrics metrics = dc.GetFontMetrics();
        // An empty last line measures 0 high; the font's height still gives the next window a
        // proper row.
        if (lineHeight == 0) {
            lineHeight = metrics.height;
        }
        textAscent = metrics.ascent;
    }
    // The top of the text's last line: at y 10 with 48 pixels of text and lines of 16, that is 42.
    int lineY = m_position.y + client.y - lineHeight;
    int runEnd = m_position.x + lineWidth;
    // The same run measured twice: runWidth from the sizer's left edge, to compare with its width,
    // and runEnd as a position in the parent.
    int runWidth = lineWidth;
    for (auto node = std::next(m_children.begin()); node != m_children.end(); ++node) {
        wxSizerItem* item = *node;
        wxWindow* window = item->GetWindow();
        if (window == nullptr || !item->IsShown()) {
            continue;
        }
        const wxSize best = window->GetBestSize();
        wxPoint at;
        // The comparison is strict, so a window that would fill the row exactly moves down. A run
        // of 60, a gap of 4 and a window of 50 need 114 and stay in a width of 115 but not of 114.
        if (runWidth + m_gap + best.x < m_size.x) {
            at = wxPoint(runEnd + m_gap, lineY);
            if (best.y != lineHeight &&
                (IsLink(window) || dynamic_cast<wxStaticText*>(window) != nullptr)) {
                // With ascents of 13 for the text and 11 for the window, it moves down by 2.
                at.y = lineY + textAscent - Ascent(window);  // on the text's base line
            }
            runEnd += best.x + m_gap;
            runWidth += best.x + m_gap;
        } else {
            // The step down uses the height of the row being left; after that the new row takes
            // the height of its first window.
            lineY += lineHeight;
            lineHeight = best.y;
            at = wxPoint(m_position.x, lineY);
            runWidth = best.x;
            runEnd = m_position.x + best.x;
        }
        item->SetDimension(at, OwnSize(window));
    }
}

// ---- overlapping sizer ----

wxSize wxOverlappingSizer::CalcMin() {
    if (m_children.empty()) {
        return wxSize(kSmallest, kSmallest);
    }
    const bool column = m_orientation == wxVERTICAL;
    const auto along = [column](const wxSize& size) { return column ? size.y : size.x; };
    m_largestProportion = 0;
    for (wxSizerItem* item : m_children) {
        if (item->IsShown()) {
            // Refreshes the item's stored minimum, which GetMinSizeWithBorder reads in the loops
            // below.
            item->CalcMin();
            m_largestProportion = std::max(m_largestProportion, item->GetProportion());
        }
    }
    const int largest = m_largestProportion;
    // The length at the largest proportion that gives every proportional item its minimum.
    int length = 0;
    for (wxSizerItem* item : m_children) {
        const int p = item->GetProportion();
        if (item->IsShown() && p > 0) {
            // Rounded up, so that scaling back doesn't fall short of the minimum. Proportions 1
            // and 2 with minimums 50 and 80 need 100 and 80, so the length is 100 and the items
            // get 50 and 100.
            length = std::max(length, (largest * along(item->GetMinSizeWithBorder()) + p - 1) / p);
        }
    }
    wxSize result(0, 0);
    for (wxSizerItem* item : m_children) {
        if (!item->IsShown()) {
            continue;
        }
        wxSize size = item->GetMinSizeWithBorder();
        const int p = item->GetProportion();
        if (p > 0) {
            (column ? size.y : size.x) = p * length / largest;
        }
        // Takes the larger value in each direction instead of a sum, as the children share the
        // same space.
        result.IncTo(size);
    }
    return result;
}

void wxOverlappingSizer::RepositionChildren(const wxSize&) {
    const bool column = m_orientation == wxVERTICAL;
    // Column and row are the same with the axes swapped.
    const auto along = [column](auto& pair) -> int& { return column ? pair.y : pair.x; };
    const auto across = [column](auto& pair) -> int& { return column ? pair.x : pair.y; };
    const int toEnd = column ? wxALIGN_RIGHT : wxALIGN_BOTTOM;
    const int toCentre = column ? wxALIGN_CENTER_HORIZONTAL : wxALIGN_CENTER_VERTICAL;
    wxSize whole = m_size;
    for (wxSizerItem* item : m_children) {
        if (!item->IsShown()) {
            continue;
        }
        wxSize min = item->GetMinSizeWithBorder();
        const int p = item->GetProportion();
        const int flags = item->GetFlag();
        // A shaped item is offered the full area as well; wxSizerItem::SetDimension then fits its
        // aspect ratio into it.
        const bool fill = (flags & (wxEXPAND | wxSHAPED)) != 0;
        wxPoint at = m_position;
        wxSize size;
        // The item with the largest proportion gets the full length and the others their share of
        // it: in 300 pixels, proportions 1 and 2 give 150 and 300, both from the same starting
        // point. Items without a proportion keep their minimum.
        along(size) =
            p > 0 && m_largestProportion > 0 ? p * along(whole) / m_largestProportion : along(min);
        across(size) = fill ? across(whole) : across(min);
        if (!fill && (flags & toEnd) != 0) {
            across(at) += across(whole) - across(size);
        } else if (!fill && (flags & toCentre) != 0) {
            across(at) += (across(whole) - across(size)) / 2;
        }
        item->SetDimension(at, size);
    }
}

}  // namespace brelloc::conf

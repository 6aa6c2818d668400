/*
 * Turns the XML text of one saved writer document into a WriterRecord, refusing the document at
 * the first check that fails. Size and markup declarations are checked on the raw text, then the
 * parser drives Collector, which flattens the elements into a list in document order with their
 * depths. ParseWriterDocument walks that list once, using depth and the last accepted parent to
 * decide where each element belongs, while Reader decodes attributes and remembers a bad
 * reference. LoadWriterDocument wraps this for callers that gather several writers.
 */
#include "service/snapshot/writer_document.h"

#include <cstdlib>
#include <map>
#include <vector>

#include <wx/log.h>

#include "veltan/xml.h"

namespace {

// Appends code point `c` as UTF-8; false for values no character has.
bool AppendUtf8(std::string& out, unsigned long c) {
    // Surrogates (0xD800 to 0xDFFF) are halves of UTF-16 pairs and no characters of their own;
    // 0x10FFFF is the last code point.
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return false;
    }
    out += wxString(wxUniChar(static_cast<wxUint32>(c))).utf8_string();
    return true;
}

// Resolves the references of an attribute value; false for any reference that is not one of
// the five predefined entities or a character reference.
bool DecodeReferences(const std::string& raw, std::string& out) {
    // A single pass: text produced by a reference is not scanned again, so "&amp;lt;" becomes
    // "&lt;" and not "<". On false, `out` holds only the part decoded so far.
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const std::size_t end = raw.find(';', i);
        if (end == std::string::npos) {
            return false;
        }
        const std::string name = raw.substr(i + 1, end - i - 1);
        static const std::map<std::string, char> kPredefined = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        if (auto it = kPredefined.find(name); it != kPredefined.end()) {
            out += it->second;
        } else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string digits = name.substr(hex ? 2 : 1);
            // Eight hex digits give at most 0xFFFFFFFF, which fits an unsigned long of 32 bits, so
            // strtoul cannot overflow. For "&#x41;" the digits are "41", which read as hex give
            // 65, the letter A. "&#x;" leaves no digits and is refused.
            if (digits.empty() || digits.size() > 8) {
                return false;
            }
            char* stop = nullptr;
            const unsigned long c = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (*stop != '\0' || !AppendUtf8(out, c)) {
                return false;
            }
        } else {
            return false;
        }
        // Continues at the ";", which the loop's increment then steps over.
        i = end;
    }
    return true;
}

// References stay unresolved here; Reader::Text decodes an attribute when it is asked for.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;  // raw values
};

// Collects the elements of the document as a flat list with their depth; the reader below
// walks it. Writer documents are small, so nothing is streamed further.
class Collector : public Veltan::XMLParserEventHandler {
public:
    // The root has depth 0, its children 1, and so on.
    struct Node {
        Element element;
        std::size_t depth;
    };
    std::vector<Node> nodes;

    void startTag(const std::string& name) override {
        // The depth is stored before it is raised, so the node gets its own level and its children
        // the next one. emptyTag and endTag each take back one such step.
        nodes.push_back({{name, {}}, m_depth++});
        m_attribute.clear();
    }
    void emptyTag() override { --m_depth; }
    void endTag(const std::string&) override { --m_depth; }
    void attributeName(const std::string& name) override {
        m_attribute = name;
        if (!nodes.empty()) {
            // Records the attribute with an empty value at once; attributeValue fills it in later.
            // Attributes belong to the most recently started element, and those reported before
            // the first one are dropped.
            nodes.back().element.attributes[name];
        }
    }
    void attributeValue(const std::string& value) override {
        if (!nodes.empty()) {
            nodes.back().element.attributes[m_attribute] = value;
        }
    }

private:
    std::size_t m_depth = 0;
    std::string m_attribute;
};

// Gives typed access to an element's attributes. Its methods return plain values even after a bad
// reference, so the caller must ask bad() before trusting what it read. That state is not reset,
// which makes a Reader good for one document only.
class Reader {
public:
    explicit Reader(wxString& why) : m_why(why) {}

    // The decoded attribute; empty when absent. A bad reference fails the document.
    wxString Text(const Element& e, const char* name) {
        auto it = e.attributes.find(name);
        if (it == e.attributes.end()) {
            return {};
        }
        std::string decoded;
        if (!DecodeReferences(it->second, decoded)) {
            m_bad = true;
            m_why = wxString::Format("attribute %s of %s holds a reference that is not allowed",
                                     name, wxString::FromUTF8(e.name));
            return {};
        }
        // Bytes that are not valid UTF-8 make FromUTF8 return an empty string, which callers
        // cannot tell from an absent attribute.
        return wxString::FromUTF8(decoded);
    }
    // Any other text, or no attribute, counts as false.
    bool Flag(const Element& e, const char* name) {
        const wxString v = Text(e, name).Lower();
        return v == "yes" || v == "true" || v == "1";
    }
    // Accepts a number or a name in any case: for `usage`, "3" and "user_data" both give 3.
    // Numbers from 0 to 63 are returned even if `names` has no such value, so the result may lie
    // outside the matching enum. Anything else, including an absent attribute, gives 0.
    std::int32_t Enumerated(const Element& e, const char* name,
                            const std::map<wxString, std::int32_t>& names) {
        const wxString v = Text(e, name);
        long number = 0;
        if (v.ToLong(&number) && number >= 0 && number < 64) {
            return static_cast<std::int32_t>(number);
        }
        auto it = names.find(v.Upper());
        return it == names.end() ? 0 : it->second;
    }
    // False when the descriptor names no folder.
    bool Descriptor(const Element& e, WriterFileDescriptor& d) {
        d.path = Text(e, "path");
        d.fileSpecification = Text(e, "filespec");
        d.alternateLocation = Text(e, "alternatePath");
        d.recursive = Flag(e, "recursive");
        return !d.path.empty();
    }
    bool bad() const { return m_bad; }

private:
    wxString& m_why;
    bool m_bad = false;
};

// Keys in these tables must be upper case, because Enumerated looks up the upper-cased text.
const std::map<wxString, std::int32_t> kUsage = {{"UNDEFINED", 0},
                                                 {"BOOTABLE_SYSTEM_STATE", 1},
                                                 {"SYSTEM_SERVICE", 2},
                                                 {"USER_DATA", 3},
                                                 {"OTHER", 4}};
const std::map<wxString, std::int32_t> kSource = {
    {"UNDEFINED", 0}, {"TRANSACTION_DB", 1}, {"NONTRANSACTION_DB", 2}, {"OTHER", 3}};
const std::map<wxString, std::int32_t> kMethods = {
    {"UNDEFINED", kRestoreUndefined},
    {"RESTORE_IF_NONE_THERE", kRestoreIfNotThere},
    {"RESTORE_IF_CAN_BE_REPLACED", kRestoreIfCanReplace},
    {"STOP_RESTART_SERVICE", kStopRestoreStart},
    {"RESTORE_TO_ALTERNATE_LOCATION", kRestoreToAlternateLocation},
    {"REPLACE_AT_REBOOT", kRestoreAtReboot},
    {"REPLACE_AT_REBOOT_IF_CANNOT_REPLACE", kRestoreAtRebootIfCannotReplace},
    {"CUSTOM", kRestoreCustom}};
const std::map<wxString, std::int32_t> kParticipation = {
    {"UNDEFINED", kWriterRestoreUndefined},
    {"NEVER", kWriterRestoreNever},
    {"IFREPLACEFAILS", kWriterRestoreIfReplaceFails},
    {"ALWAYS", kWriterRestoreAlways}};

}  // namespace

wxString NormalizeGuidText(const wxString& text) {
    wxString t = text;
    if (t.StartsWith("{") && t.EndsWith("}")) {
        // Braces are removed only as a pair; with a single one the length is 37 and the text is
        // refused below.
        t = t.Mid(1, t.length() - 2);
    }
    if (t.length() != 36) {
        return {};
    }
    for (std::size_t i = 0; i < t.length(); ++i) {
        const wxUniChar c = t[i];
        // The dashes of the 8-4-4-4-12 grouping.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !wxIsxdigit(c)) {
            return {};
        }
    }
    return t.Lower();
}

bool ParseWriterDocument(const std::string& xml, WriterRecord& writer, wxString& why) {
    // Cleared first so nothing of an earlier document remains. After a refusal the record may be
    // partly filled and must not be used.
    writer = WriterRecord{};
    if (xml.size() > kMaxWriterDocumentBytes) {
        why = "the document is too large";
        return false;
    }
    std::string text = xml;
    // Drops a UTF-8 byte order mark, which would otherwise stand before the first tag.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    // Searches the raw text before the parser sees any of it. Well-formed XML cannot hold a bare
    // "<" in an attribute value or in text, so ordinary content does not trip this check.
    if (text.find("<!") != std::string::npos) {
        why = "the document holds a markup declaration (DTD, entity, comment or CDATA)";
        return false;
    }
    Collector collector;
    Veltan::XMLParser parser(collector);
    parser.run(text);
    if (parser.error() || !parser.complete()) {
        why = "the document is not well-formed";
        return false;
    }
    if (collector.nodes.empty() || collector.nodes[0].element.name != "WRITER_METADATA") {
        why = "the root element is not WRITER_METADATA";
        return false;
    }
    Reader read(why);
    // Set by IDENTIFICATION and tested only after the loop, since that element may stand anywhere
    // among the root's children.
    bool identified = false;
    std::size_t excludesSeen = 0, componentsSeen = 0;
    // Children of a component or of the restore method follow their parent one level deeper.
    enum class Parent { none, component, restoreMethod } parent = Parent::none;
    std::size_t parentDepth = 0;
    for (const Collector::Node& node : collector.nodes) {
        const Element& e = node.element;
        // A node no deeper than the parent lies outside it. After a component at depth 2, its
        // FILE_LIST at depth 3 keeps the parent, while the next element at depth 2 ends it.
        if (parent != Parent::none && node.depth <= parentDepth) {
            parent = Parent::none;
        }
        if (e.name == "IDENTIFICATION" && node.depth == 1) {
            writer.writerId = NormalizeGuidText(read.Text(e, "writerId"));
            writer.instanceId = NormalizeGuidText(read.Text(e, "instanceId"));
            writer.name = read.Text(e, "friendlyName");
            writer.usage = read.Enumerated(e, "usage", kUsage);
            writer.source = read.Enumerated(e, "dataSource", kSource);
            // Only the writer id is required; an invalid instance id is just left empty.
            identified = !writer.writerId.empty();
        } else if (e.name == "EXCLUDE_FILES" && node.depth == 1) {
            // Counted before it is read, so that the check at the end can tell "none reported"
            // from "none readable".
            ++excludesSeen;
            WriterFileDescriptor d;
            if (read.Descriptor(e, d)) {
                writer.excludeFiles.push_back(d);
            } else {
                wxLogWarning("Failed to retrieve VSS exclude file: no path");
            }
        } else if ((e.name == "FILE_GROUP" || e.name == "DATABASE") && node.depth == 2) {
            ++componentsSeen;
            WriterComponent c;
            c.type = e.name == "DATABASE" ? kComponentDatabase : kComponentFileGroup;
            // Logical paths compare with "/" here (IsBelow); documents may use either.
            c.logicalPath = read.Text(e, "logicalPath");
            c.logicalPath.Replace("\\", "/");
            c.name = read.Text(e, "componentName");
            c.caption = read.Text(e, "caption");
            c.restoreMetadata = read.Flag(e, "restoreMetadata");
            c.notifyOnBackupComplete = read.Flag(e, "notifyOnBackupComplete");
            c.selectable = read.Flag(e, "selectable");
            // The previous component stopped being the parent when this element began, so
            // descriptors inside a nameless component are skipped and do not end up in the one
            // before it.
            if (c.name.empty()) {
                wxLogWarning("Failed to retrieve VSS component: no name");
                continue;
            }
            writer.components.push_back(c);
            parent = Parent::component;
            parentDepth = node.depth;
        } else if (parent == Parent::component && node.depth == parentDepth + 1) {
            WriterFileDescriptor d;
            // Points into the last component and is used only in this pass, because a later
            // push_back may move the components. Other child elements give a null list and are
            // ignored.
            std::vector<WriterFileDescriptor>* list =
                e.name == "FILE_LIST"           ? &writer.components.back().files
                : e.name == "DATABASE_FILES"    ? &writer.components.back().databases
                : e.name == "DATABASE_LOGFILES" ? &writer.components.back().logs
                                                : nullptr;
            if (list != nullptr && read.Descriptor(e, d)) {
                list->push_back(d);
            }
        } else if (e.name == "RESTORE_METHOD" && node.depth == 1) {
            writer.restoreMethod = read.Enumerated(e, "method", kMethods);
            writer.serviceName = read.Text(e, "service");
            writer.userProcedure = read.Text(e, "userProcedure");
            writer.writerRestore = read.Enumerated(e, "writerRestore", kParticipation);
            writer.rebootRequired = read.Flag(e, "rebootRequired");
            parent = Parent::restoreMethod;
            parentDepth = node.depth;
        } else if (parent == Parent::restoreMethod && node.depth == parentDepth + 1 &&
                   e.name == "ALTERNATE_LOCATION_MAPPING") {
            WriterFileDescriptor d;
            if (read.Descriptor(e, d)) {
                writer.alternateMappings.push_back(d);
            } else {
                wxLogWarning("Failed to retrieve alternate restore mapping: no path");
            }
        }
        // Text has already written the reason to `why`, which Reader holds by reference.
        if (read.bad()) {
            return false;
        }
    }
    if (!identified) {
        why = "the writer has no valid identity";
        return false;
    }
    // One readable entry of a kind is enough: two EXCLUDE_FILES of which one lacks a path pass
    // with one entry. A writer that reports none at all passes as well.
    if ((excludesSeen > 0 && writer.excludeFiles.empty()) ||
        (componentsSeen > 0 && writer.components.empty())) {
        why = "none of the writer's exclude files or components could be read";
        return false;
    }
    return true;
}

bool LoadWriterDocument(WriterSet& writers, const std::string& xml) {
    // Parsed into a local record, so a refused document leaves `writers` unchanged. Repeated ids
    // are not looked for: loading one document twice appends two records.
    WriterRecord writer;
    wxString why;
    if (!ParseWriterDocument(xml, writer, why)) {
        wxLogWarning("Failed to parse saved writer metadata document: %s", why);
        return false;
    }
    writers.push_back(std::move(writer));
    return true;
}

// HalvexClient::list: the paged XML listing of objects and their versions.
#include <boost/lexical_cast.hpp>

#include "cobrin/storage/date_parser.h"
#include "cobrin/storage/halvexclient.h"
#include "veltan/xml.h"

namespace Cobrin {

namespace {

// One of the five named references ("&lt;" ...) as its character; empty for any other.
std::string decodeReference(const std::string& reference) {
    if (reference == "&lt;") {
        return "<";
    }
    if (reference == "&gt;") {
        return ">";
    }
    if (reference == "&amp;") {
        return "&";
    }
    if (reference == "&apos;") {
        return "'";
    }
    if (reference == "&quot;") {
        return "\"";
    }
    return std::string();
}

// Replaces the references in an attribute value, copying the text before each one unchanged. A
// reference that decodeReference does not know is kept as written: "a&lt;b&#9;" becomes "a<b&#9;".
std::string decodeAttribute(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string::npos) {
            break;
        }
        const std::size_t semicolon = text.find(';', amp);
        if (semicolon == std::string::npos) {
            // An ampersand with no semicolon after it starts no reference, so the rest of the text
            // is appended as it stands after the loop.
            break;
        }
        out.append(text, i, amp - i);
        const std::string reference = text.substr(amp, semicolon - amp + 1);
        const std::string decoded = decodeReference(reference);
        out += decoded.empty() ? reference : decoded;
        i = semicolon + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

// Returns seconds since 1970-01-01. The RFC 1123 parser is tried first, and the general HTTP date
// parser takes over only when that one throws std::invalid_argument.
std::int64_t parseTime(const std::string& text) {
    try {
        return parseRFC1123DateLW(text.data(), text.size());
    } catch (const std::invalid_argument&) {
        const Veltan::HTTP::Date date = Veltan::HTTP::parseDate(text);
        if (date.is_not_a_date_time()) {
            // Rethrows the first parser's std::invalid_argument, so text that neither parser
            // accepts surfaces as an exception and not as a made-up time.
            throw;
        }
        static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        return (date - epoch).total_seconds();
    }
}

// Turns the parser's events for one page into NamedObject values and passes each to the callback
// when its end tag arrives. m_element names the element opened last; attributes and text are
// assigned by it, and it is cleared at each end or empty tag, so whitespace between elements is
// ignored. The callback is held by reference and must outlive the handler. Since delivery happens
// during parsing, objects already handed over stay delivered if the page fails later.
class ListParserEventHandler : public Veltan::XMLParserEventHandler {
public:
    explicit ListParserEventHandler(const HalvexClient::ListCallback& callback)
        : m_callback(callback) {}

    void startTag(const std::string& name) override {
        m_element = name;
        if (name == "NamedObject") {
            // Starting from a fresh object keeps the versions and flags of the previous one from
            // leaking into an object that leaves them out.
            m_object = NamedObject();
        } else if (name == "Version") {
            m_version = NamedObject::Version();
        } else if (name == "metadata") {
            m_metaName.clear();
            m_metaValue.clear();
        }
    }

    // Remembered because the value arrives in a separate event, which needs both the element and
    // the attribute name to find its field.
    void attributeName(const std::string& name) override { m_attribute = name; }

    void attributeValue(const std::string& value) override {
        if (m_element == "NamedObject") {
            if (m_attribute == "type") {
                m_object.isDirectory = value == "directory";
            } else if (m_attribute == "deleted") {
                m_object.deleted = value == "true";
            }
        } else if (m_element == "metadata") {
            if (m_attribute == "name") {
                m_metaName = decodeAttribute(value);
            } else if (m_attribute == "value") {
                m_metaValue = decodeAttribute(value);
            }
        } else if (m_attribute == "deleted") {
            // Tested before the element name, so a "deleted" attribute on any element other than
            // NamedObject and metadata marks the current version.
            m_version.deleted = value == "true";
        } else if (m_element == "Version") {
            if (m_attribute == "type") {
                // An unknown type or format maps to the "other" enumerator, so a new kind of
                // version does not stop the listing.
                m_version.type = value == "baseline" ? NamedObject::Version::baseline
                                 : value == "patch"  ? NamedObject::Version::patch
                                                     : NamedObject::Version::otherType;
            } else if (m_attribute == "format") {
                m_version.format = value == "bindiff" ? NamedObject::Version::bindiff
                                   : value == "vbi"   ? NamedObject::Version::vbi
                                                      : NamedObject::Version::otherFormat;
            }
        } else if (m_element == "fileAttributes" && m_attribute == "invalid_file") {
            m_version.invalidFile = value == "true";
        }
    }

    void innerText(const std::string& text) override {
        if (m_element.empty()) {
            return;
        }
        // These strings are appended to, not assigned, because a reference splits the text:
        // "a&amp;b" comes as "a", a reference event and "b", and reference() adds its character to
        // the same target.
        if (std::string* target = textTarget()) {
            *target += text;
        } else if (m_element == "versionId") {
            m_version.versionId += text;
        } else if (m_element == "size") {
            // lexical_cast throws boost::bad_lexical_cast if the text is not a number, which
            // abandons the listing.
            m_version.size = boost::lexical_cast<std::uint64_t>(text);
        } else if (m_element == "patchSize") {
            m_version.patchSize = boost::lexical_cast<std::uint64_t>(text);
        } else if (m_element == "monotonicOrdinal") {
            m_version.monotonicOrdinal = boost::lexical_cast<std::uint64_t>(text);
        } else if (m_element == "NextMonotonicOrdinal") {
            nextMonotonicOrdinal = boost::lexical_cast<std::uint64_t>(text);
        } else if (m_element == "stime") {
            m_version.stime = parseTime(text);
        } else if (m_element == "mtime") {
            m_version.mtime = parseTime(text);
        } else if (m_element == "ctime") {
            m_version.ctime = parseTime(text);
        } else if (m_element == "objectId") {
            m_version.metadata["cobrin.objectid"] = text;
        } else if (m_element == "objectCredential") {
            m_version.metadata["cobrin.objectCredential"] = text;
        } else if (m_element == "IsTruncated") {
            if (text == "false") {
                isTruncated = false;
            }
        }
    }

    void reference(const std::string& text) override {
        if (std::string* target = textTarget()) {
            *target += decodeReference(text);
        }
    }

    // A metadata pair is complete only here, once both attributes have been seen, so their order
    // in the tag does not matter. A repeated name overwrites the earlier value.
    void emptyTag() override {
        if (m_element == "metadata") {
            m_version.metadata[m_metaName] = m_metaValue;
        }
        m_element.clear();
    }

    void endTag(const std::string& name) override {
        if (name == "NamedObject") {
            // Kept for list(), which continues from this name if the page gives no NextBeginName.
            lastFullpath = m_object.fullpath;
            m_callback(m_object);
        } else if (name == "Version") {
            // The version is added at its own end tag, so it is already in the object when the
            // enclosing NamedObject is delivered.
            m_object.versions.insert(m_version);
        }
        m_element.clear();
    }

    // Stays true unless the page explicitly says "false", so a response without the element is not
    // mistaken for the last page.
    bool isTruncated = true;
    // The all-ones value means that the page reported no ordinal.
    std::uint64_t nextMonotonicOrdinal = ~0ull;
    std::string nextBeginName;
    std::string lastFullpath;

private:
    // Returns the string that collects the current element's text, or nullptr for elements handled
    // elsewhere or ignored. innerText and reference share it so that both write to the same place.
    std::string* textTarget() {
        if (m_element == "id") {
            return &m_object.id;
        }
        if (m_element == "fullpath") {
            return &m_object.fullpath;
        }
        if (m_element == "NextBeginName") {
            return &nextBeginName;
        }
        return nullptr;
    }

    const HalvexClient::ListCallback& m_callback;
    std::string m_element;
    std::string m_attribute;
    std::string m_metaName;
    std::string m_metaValue;
    NamedObject m_object;
    NamedObject::Version m_version;
};

void addBool(Veltan::URI::QueryString& query, const char* name, bool value) {
    query.emplace(name, value ? "1" : "0");
}

// The all-ones value means "not set" and leaves the parameter out; zero is a real value and is
// sent.
void addNumber(Veltan::URI::QueryString& query, const char* name, std::uint64_t value) {
    if (value != ~0ull) {
        query.emplace(name, std::to_string(value));
    }
}

void addText(Veltan::URI::QueryString& query, const char* name, const std::string& value) {
    if (!value.empty()) {
        query.emplace(name, value);
    }
}

}  // namespace

// Requests page after page until one is marked as not truncated, calling the callback for each
// object on the way. Returns the response date of the first page that supplies one. A container of
// ~0ull selects m_container, and nextMonotonicOrdinal may be null.
Veltan::HTTP::Date HalvexClient::list(const ListOptions& options, const ListCallback& callback,
                                      std::uint64_t container,
                                      std::uint64_t* nextMonotonicOrdinal) {
    std::string beginName = options.beginName;
    if (nextMonotonicOrdinal) {
        *nextMonotonicOrdinal = ~0ull;
    }
    Veltan::HTTP::Date result(boost::posix_time::not_a_date_time);
    if (container == ~0ull) {
        container = m_container;
    }
    for (;;) {
        Veltan::HTTP::Request request;
        request.requestLine.uri = currentUri();
        request.requestLine.uri.path.append("namedObjects");
        request.requestLine.uri.path.append(std::to_string(container));
        // The query is rebuilt for every page with the same filters; only BeginName moves forward.
        Veltan::URI::QueryString query;
        addText(query, "Prefix", options.prefix);
        addBool(query, "Recurse", options.recurse);
        addText(query, "BeginName", beginName);
        addNumber(query, "Limit", options.limit);
        addBool(query, "IncludeVersions", options.includeVersions);
        addNumber(query, "VersionLimit", options.versionLimit);
        addNumber(query, "LowerMonotonicLimit", options.lowerMonotonicLimit);
        addBool(query, "ReverseVersionOrder", options.reverseVersionOrder);
        addBool(query, "IncludeDirectories", options.includeDirectories);
        addBool(query, "ExcludeDeletedFiles", options.excludeDeletedFiles);
        addBool(query, "ExcludeDeletedVersions", options.excludeDeletedVersions);
        addBool(query, "IncludeObjectId", options.includeObjectId);
        addBool(query, "IncludeMetadata", options.includeMetadata);
        addText(query, "FilterValidFiles", options.filterValidFiles);
        addText(query, "ModifiedSince", options.modifiedSince);
        addText(query, "ModifiedBefore", options.modifiedBefore);
        for (const std::string& path : options.fullPaths) {
            query.emplace("FullPath", path);
        }
        request.requestLine.uri.setQueryString(query);
        request.request.te.emplace_back("deflate");

        auto stream = std::make_shared<Veltan::HTTP::HTTPStream>(request, m_requestBroker, m_delay);
        stream->retryCounter(&m_retries);
        // A new handler per page resets the truncation flag and the last name, so the checks below
        // concern this page alone.
        ListParserEventHandler handler(callback);
        Veltan::XMLParser parser(handler);
        parser.run(*stream);
        if (parser.error()) {
            VELTAN_THROW(std::invalid_argument("Invalid XML!"));
        }
        // Later pages are consulted only while no date has been found. If the response has none
        // after parsing, stat() is called and the date is read once more.
        if (result.is_not_a_date_time()) {
            result = stream->lastResponse().general.date;
            if (result.is_not_a_date_time()) {
                stream->stat();
                result = stream->lastResponse().general.date;
            }
        }
        // The first ordinal reported is kept, and later pages do not replace it. If no page
        // reports one, the caller sees ~0ull.
        if (nextMonotonicOrdinal && *nextMonotonicOrdinal == ~0ull) {
            *nextMonotonicOrdinal = handler.nextMonotonicOrdinal;
        }
        if (!handler.isTruncated) {
            return result;
        }
        // A truncated page has to name at least one object. Throwing here ends the listing where
        // repeating the request might never make progress.
        if (handler.lastFullpath.empty()) {
            VELTAN_THROW(Veltan::UnexpectedEofException());
        }
        // The next page starts at the first name after the last one: the name followed by a
        // NUL byte, so that names extending it ("file.txt" after "file") are not skipped.
        beginName =
            handler.nextBeginName.empty() ? handler.lastFullpath + '\0' : handler.nextBeginName;
    }
}

}  // namespace Cobrin

/*
 * Presents a backup store as a browsable shell tree of points in time, roots, folders, files with
 * their versions, and backup sets. A NamespaceFolder stands for one place in it (level, time,
 * path, set number), and BindToObject walks an item list to a new place and makes a child over the
 * same store. Listing goes through NamespaceEnum, which packs entries from the folder's
 * lock-guarded caches into items; naming, sorting, columns, attributes and icons decode those
 * items again. Column numbers are shared by kColumns, compareFileColumn and Details, so the three
 * must agree. Initialize supplies the absolute item list that children extend.
 */
#include "shell/namespace_folder.h"

#include <langinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "service/branding/branding.h"
#include "shell/namespace_icons.h"
#include "shell/namespace_menu.h"
#include "shell/namespace_path.h"
#include "shell/thread_stores.h"

namespace Shell {

using namespace platform;

namespace {

// Five of the six columns take their property key from this set and differ by pid alone; the
// backup time has a set of its own.
constexpr GUID kStorageProperties = {
    0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}};
constexpr GUID kBackupTimeProperties = {
    0x9115783D, 0x3A58, 0x43D9, {0xB2, 0xEE, 0x02, 0x7F, 0x07, 0xB5, 0xBE, 0x5F}};

// What the view needs to know of one column: a branding string id for the header, the property key
// (fmtid and pid) that GetDetailsEx looks it up by, the alignment, the width as a multiple of the
// header's length, and whether it is visible at first.
struct Column {
    std::uint32_t text;
    GUID fmtid;
    DWORD pid;
    int format;
    int widthTimesHeader;  // 0: 30 characters
    bool shown;
};
// The index in this table is the column number. compareFileColumn and Details switch on the same
// numbers (0 name, 1 backup time, 2 size, 3 mtime, 4 ctime, 5 attributes), so moving a row means
// changing both of them too.
constexpr Column kColumns[] = {
    {1643, kStorageProperties, 10, LVCFMT_LEFT, 0, true},
    {1644, kBackupTimeProperties, 3, LVCFMT_LEFT, 2, true},
    {1645, kStorageProperties, 12, LVCFMT_RIGHT, 3, true},
    {1646, kStorageProperties, 14, LVCFMT_LEFT, 2, true},
    {1647, kStorageProperties, 15, LVCFMT_LEFT, 2, false},
    {1648, kStorageProperties, 13, LVCFMT_LEFT, 1, false},
};
constexpr UINT kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

// The first item of a list, read whole; none for an empty or damaged one.
std::optional<NamespaceItem> firstItem(const ITEMIDLIST* list) {
    if (list == nullptr) {
        return std::nullopt;
    }
    // The list's own total size is the limit handed to the reader, so an item cannot claim bytes
    // beyond its list.
    return ReadItem(list, ILGetSize(list));
}

// `path` and one more component, one '/' between them.
std::u16string childPath(const std::u16string& path, const std::u16string& name) {
    // "" and "/" give "/", "/" and "etc" give "/etc", and "/etc" and "hosts" give "/etc/hosts". An
    // empty path must add no slash, or a name such as "C:" would turn into "/C:".
    if (path.empty()) {
        return name;
    }
    return path.back() == u'/' ? path + name : path + u'/' + name;
}

// The path component that stands for a point in time: "::B" and the Unix seconds in decimal, so
// 1700000000 becomes "::B1700000000".
std::u16string timeCommand(std::int64_t time) {
    return u"::B" + Utf16Of(std::to_string(time));
}

// Gets a branding string as UTF-16; an id without a string gives empty text.
std::u16string brandText(std::uint32_t id) {
    const wchar_t* text = Branding::GetString(id);
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text) {
        const auto c = static_cast<char32_t>(*text);
        // A wide character may hold a whole code point here, and one above 0xFFFF needs two UTF-16
        // units. For U+1F600 the rest is 0xF600: its upper bits 0x3D give 0xD83D and its low ten
        // bits 0x200 give 0xDE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string hexText(std::uint32_t value) {
    // Eight hex digits and the terminator are the most a 32-bit value needs, so 16 bytes are
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Returns the text as a task-allocator copy, which the receiver of the STRRET has to free. A
// failed allocation is told by the null pointer and reported as out of memory.
HRESULT giveText(const std::u16string& text, STRRET* out) {
    out->uType = STRRET_WSTR;
    out->pOleStr = CoTaskMemDupString(text.c_str());
    return out->pOleStr == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Needs operator< alone, and avoids subtraction, which could overflow for 64-bit times and sizes.
template <class T>
int threeWay(T a, T b) {
    return a < b ? -1 : b < a ? 1 : 0;
}

// One field of two file items by column (0 the name, then the details' order).
int compareFileColumn(const NamespaceItem& a, const NamespaceItem& b, int column) {
    switch (column) {
        case 0:
            return CompareNamesLogical(a.name, b.name);
        case 1:
            return threeWay(a.file.backupTime, b.file.backupTime);
        case 2:
            // Compared as unsigned, so the size -1 that marks a deletion becomes the largest value
            // and sorts after real sizes.
            return threeWay(static_cast<std::uint64_t>(a.file.size),
                            static_cast<std::uint64_t>(b.file.size));
        case 3:
            return threeWay(a.file.mtime, b.file.mtime);
        case 4:
            return threeWay(a.file.ctime, b.file.ctime);
        case 5:
            return threeWay(a.file.attributes, b.file.attributes);
        default:
            return 0;
    }
}

// The enumerator of one folder: what the folder's level lists, from its caches.
class NamespaceEnum final : private ModuleObject, public IEnumIDList {
public:
    // The new object starts with one reference, which belongs to its creator. It also holds a
    // reference on the folder, since the lists are read from the folder later, at the first Next
    // or Skip.
    NamespaceEnum(NamespaceFolder* folder, DWORD flags) : m_folder(folder), m_flags(flags) {
        AddReference();
        m_folder->AddRef();
    }
    ~NamespaceEnum() override { m_folder->Release(); }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IEnumIDList)) {
            *object = static_cast<IEnumIDList*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddReference(); }
    ULONG Release() override { return ReleaseReference(); }

    HRESULT Next(ULONG count, ITEMIDLIST** items, ULONG* fetched) override {
        if (fetched != nullptr) {
            *fetched = 0;
        }
        ULONG stored = 0;
        // The position moves on only after an item was made. If an allocation fails, the items
        // stored so far stay with the caller, `fetched` tells how many there are, and a later call
        // tries the same position again.
        for (; stored < count && m_position < Size(); ++stored, ++m_position) {
            void* item = Make(m_position);
            if (item == nullptr) {
                if (fetched != nullptr) {
                    *fetched = stored;
                }
                return E_OUTOFMEMORY;
            }
            items[stored] = static_cast<ITEMIDLIST*>(item);
        }
        if (fetched != nullptr) {
            *fetched = stored;
        }
        // S_FALSE means that nothing was stored. A last batch shorter than `count` still gives
        // S_OK, so callers have to read `fetched` for the number.
        return stored > 0 ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // Stops at the end of the list, so a large count cannot move the position past the last
        // item.
        m_position = std::min<std::size_t>(m_position + count, Size());
        return S_OK;
    }
    HRESULT Reset() override {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumIDList** copy) override {
        // The copy starts with empty lists and fills them from the same folder's caches when first
        // used. As those caches hand out the same entries again, the position copied below points
        // to the same item.
        auto* clone = new (std::nothrow) NamespaceEnum(m_folder, m_flags);
        if (clone == nullptr) {
            *copy = nullptr;
            return E_OUTOFMEMORY;
        }
        clone->m_position = m_position;
        *copy = clone;
        return S_OK;
    }

private:
    bool Folders() const { return (m_flags & SHCONTF_FOLDERS) != 0; }
    bool NonFolders() const { return (m_flags & SHCONTF_NONFOLDERS) != 0; }

    // Fills the lists on first use (the folder's caches).
    std::size_t Size() {
        if (m_loaded) {
            return m_folders.size() + m_files.size() + m_times.size() + m_sets.size();
        }
        // Set before the lists are read, so a folder that turns out empty is not loaded again at
        // each call.
        m_loaded = true;
        switch (m_folder->Place().level) {
            case NamespaceLevel::MachineRoot:
                if (Folders()) {
                    m_times = m_folder->BackupTimes();
                }
                break;
            case NamespaceLevel::FSRoot:
            case NamespaceLevel::Folder:
                if (Folders()) {
                    m_folders = m_folder->ChildFolders();
                }
                // Backup sets are listed beside the roots of a point in time and count as folders:
                // a caller that asks for files alone does not see them, and no listing is fetched
                // for it.
                if (Folders() && m_folder->Place().level == NamespaceLevel::FSRoot) {
                    for (const auto& [number, set] : m_folder->BackupSets()) {
                        m_sets.push_back({number, set});
                    }
                }
                if (NonFolders() && m_folder->Place().level == NamespaceLevel::Folder) {
                    m_files = m_folder->ChildFiles();
                }
                break;
            case NamespaceLevel::File:
                if (NonFolders()) {
                    const std::u16string name = m_folder->FileName();
                    for (const NamespaceFileFields& version : m_folder->FileVersions()) {
                        // In a file's history the size -1 stands for a deletion. It is dropped
                        // here, so the number of items can be lower than the number of versions in
                        // the folder's cache.
                        if (version.size != -1) {  // a deletion is no version to show
                            m_files.emplace_back(name, version);
                        }
                    }
                    // Tells Make to build version items. Their kind has both the file and the time
                    // bit, and the folder's methods depend on that to tell a version from a plain
                    // file.
                    m_versions = true;
                }
                break;
            case NamespaceLevel::BackupSet:
                // Either flag lists a set's files, because GetAttributesOf reports the versions in
                // a set's folder as folders where the path is empty.
                if (NonFolders() || Folders()) {
                    // EnumObjects has called SetFiles before it made this enumerator, so this
                    // normally reads the cache and does not wait for a fetch.
                    m_folder->SetFiles(m_files);
                    m_versions = true;
                }
                break;
        }
        return m_folders.size() + m_files.size() + m_times.size() + m_sets.size();
    }

    // Item `at` with a zero terminator after it: a complete one-item list.
    void* Make(std::size_t at) {
        void* item = nullptr;
        // Positions run through the times, the folders, the sets and then the files, and `at` is
        // reduced by each list that is passed. With no times, 3 folders and 2 sets, position 4
        // becomes 4, then 1, which is the second set; position 6 becomes 3, then 1, the second
        // file. `at` must be below Size().
        if (at < m_times.size()) {
            item = MakeTimeItem(m_times[at], 2);
        } else if ((at -= m_times.size()) < m_folders.size()) {
            item = MakeFolderItem(m_folders[at].data(), m_folders[at].size(), 2);
        } else if ((at -= m_folders.size()) < m_sets.size()) {
            const auto& [number, set] = m_sets[at];
            item = MakeBackupSetItem(set.name.data(), set.name.size(), number, set.flags, 2);
        } else {
            const auto& [name, fields] = m_files[at - m_sets.size()];
            item = MakeFileItem(name.data(), name.size(), fields, m_versions, 2);
        }
        if (item != nullptr) {
            auto* bytes = static_cast<std::uint8_t*>(item);
            // An item begins with its size as a little-endian 16-bit number: bytes 0x2C 0x01 mean
            // 300. The two zero bytes go right behind it, at 300 and 301, so the block must be two
            // bytes longer than the item itself.
            const std::size_t size = bytes[0] | bytes[1] << 8;
            bytes[size] = bytes[size + 1] = 0;
        }
        return item;
    }

    // A counted reference, taken in the constructor and given back in the destructor.
    NamespaceFolder* m_folder;
    const DWORD m_flags;
    bool m_loaded = false;
    // True when m_files holds versions (a file's history or a set's files) and not a folder's
    // plain files.
    bool m_versions = false;
    // Index of the next item over the four lists taken together, in the order Make goes through
    // them.
    std::size_t m_position = 0;
    std::vector<std::int64_t> m_times;
    std::vector<std::u16string> m_folders;
    std::vector<std::pair<std::int32_t, BackupSetEntry>> m_sets;
    std::vector<std::pair<std::u16string, NamespaceFileFields>> m_files;
};

// Hands out root folders over the default store. Like the enumerator it starts with one reference,
// which CreateNamespaceClassFactory drops after its query.
class NamespaceClassFactory final : private ModuleObject, public IClassFactory {
public:
    NamespaceClassFactory() { AddReference(); }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddReference(); }
    ULONG Release() override { return ReleaseReference(); }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        // Aggregation is refused: the root folder has no means of passing its IUnknown calls on to
        // an outer object.
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return CreateNamespaceRoot(nullptr, iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        // A lock counts as a module reference, so the module stays in use without any object; each
        // lock needs its matching unlock.
        lock ? AddModuleReference() : ReleaseModuleReference();
        return S_OK;
    }
};

}  // namespace

// ---- pure parts -------------------------------------------------------------------------------

HRESULT CompareResult(int order) {
    // The order travels in the low 16 bits as a signed number, with the upper half zero. -1
    // becomes 0x0000FFFF, which is still a success code; without the step through 16 unsigned bits
    // it would be 0xFFFFFFFF and read as a failure.
    return static_cast<HRESULT>(static_cast<std::uint16_t>(static_cast<std::int16_t>(order)));
}

// Compares runs of digits as numbers and everything else unit by unit, with A to Z folded to lower
// case. "file9" sorts before "file10" because one significant digit is fewer than two. No number
// is ever computed, so long digit runs cannot overflow. It returns 0 for identical strings alone.
int CompareNamesLogical(const std::u16string& a, const std::u16string& b) {
    const auto fold = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    const auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            // Leading zeros are skipped, so "a007" and "a7" tie at this point. A run of zeros
            // alone leaves no significant digits, which makes "0" and "00" tie as well.
            while (ei < a.size() && a[ei] == u'0') {
                ++ei;
            }
            while (ej < b.size() && b[ej] == u'0') {
                ++ej;
            }
            std::size_t di = ei, dj = ej;
            while (di < a.size() && digit(a[di])) {
                ++di;
            }
            while (dj < b.size() && digit(b[dj])) {
                ++dj;
            }
            // More significant digits is the larger number; equal lengths compare digit by digit.
            if (di - ei != dj - ej) {
                return di - ei < dj - ej ? -1 : 1;
            }
            for (std::size_t k = 0; k < di - ei; ++k) {
                if (a[ei + k] != b[ej + k]) {
                    return a[ei + k] < b[ej + k] ? -1 : 1;
                }
            }
            // Equal runs are passed over whole; they may differ in length because of leading
            // zeros, so the two indexes move on independently.
            i = di;
            j = dj;
            continue;
        }
        const char16_t x = fold(a[i]), y = fold(b[j]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One name is used up and the other goes on: the longer one comes later, so "file" sorts
    // before "file1".
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? 1 : -1;
    }
    return threeWay(a, b);  // equal but for case or leading zeros: a stable order still
}

// FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between that and
// 1970. Second 0 therefore gives 116444736000000000.
std::uint64_t UnixToFileTime(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

// A variant date counts days, and 1970-01-01 is day 25569. Half a day, 43200 seconds, gives
// 25569.5. No time zone is applied, so the result is in UTC.
double UnixToVariantDate(std::int64_t seconds) {
    return static_cast<double>(seconds) / 86400.0 + 25569.0;
}

// Date and time as separate texts, in the user's time zone and in the formats of the current
// locale.
std::pair<std::u16string, std::u16string> LocalDateAndTime(std::int64_t seconds) {
    // 0 and -1 are place markers in this code and not moments to show (-1 is the all-versions
    // view), so both give empty texts instead of a date around 1970.
    if (seconds == 0 || seconds == -1) {
        return {};
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    const auto part = [&local](const char* format) {
        char text[128];
        // strftime returns 0 when the text does not fit, and the part is then empty; the buffer's
        // content is not used beyond the returned length.
        const std::size_t length = std::strftime(text, sizeof text, format, &local);
        return Utf16Of(std::string_view(text, length));
    };
    return {part(nl_langinfo(D_FMT)), part(nl_langinfo(T_FMT))};
}

std::u16string FormatLocalTime(std::int64_t seconds) {
    const auto [date, time] = LocalDateAndTime(seconds);
    // An empty date means there is no time to show, so the joining space is left out as well.
    return date.empty() ? date : date + u" " + time;
}

// The inserts go to the branding formatter as wxString by way of UTF-8, and the result comes back
// the same way. Their order in the vector is the order the message's placeholders refer to.
std::u16string BrandedFormat(std::uint32_t id, const std::vector<std::u16string>& inserts) {
    std::vector<wxString> texts;
    for (const std::u16string& insert : inserts) {
        texts.push_back(wxString::FromUTF8(Utf8Of(insert)));
    }
    return Utf16Of(std::string(Branding::FormatString(id, texts).utf8_string()));
}

std::u16string FormatByteSize(std::int64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    // Values below 1024 are printed exactly, without a fraction. Negative numbers take this way
    // too.
    if (bytes < 1024) {
        return Utf16Of(std::to_string(bytes) + " " + kUnits[0]);
    }
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Divides until the value is below 1024 or the last unit, PB, is reached; the bound on `unit`
    // keeps the index inside kUnits.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // Fewer decimals as the number grows: 1536 prints as "1.50 KB", 15360 as "15.0 KB" and 153600
    // as "150 KB".
    std::snprintf(text, sizeof text,
                  value < 10    ? "%.2f %s"
                  : value < 100 ? "%.1f %s"
                                : "%.0f %s",
                  value, kUnits[unit]);
    return Utf16Of(text);
}

// One letter for each known bit, in table order and not in order of the input: 0x21 has the bits
// 0x1 and 0x20 and gives "RA". Bits without a row add nothing, so the result can be empty.
std::u16string FormatAttributeNames(std::uint32_t attributes) {
    struct Bit {
        std::uint32_t bit;
        char16_t letter;
    };
    static constexpr Bit kBits[] = {{0x1, u'R'},   {0x2, u'H'},   {0x4, u'S'},    {0x20, u'A'},
                                    {0x100, u'T'}, {0x800, u'C'}, {0x1000, u'O'}, {0x4000, u'E'}};
    std::u16string letters;
    for (const Bit& b : kBits) {
        if ((attributes & b.bit) != 0) {
            letters += b.letter;
        }
    }
    return letters;
}

// Copies the branding's class id field by field into the platform's type. If the branding gives
// none, the id stays all zero.
CLSID NamespaceClsid() {
    Guid brand{};
    CLSID out{};
    if (Branding::GetNamespaceClsid(brand)) {
        out.Data1 = brand.data1;
        out.Data2 = brand.data2;
        out.Data3 = brand.data3;
        std::memcpy(out.Data4, brand.data4, sizeof out.Data4);
    }
    return out;
}

// Makes the top folder of the tree. A caller may pass its own store; with null, as the class
// factory does, the default manifest is opened, and E_FAIL tells that this did not work.
HRESULT CreateNamespaceRoot(std::shared_ptr<NamespaceStore> store, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (store == nullptr) {
        store = NamespaceStore::Open(NamespaceStore::DefaultManifestFile());
        if (store == nullptr) {
            return E_FAIL;
        }
    }
    auto* folder = new (std::nothrow) NamespaceFolder(std::move(store));
    if (folder == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The query adds the caller's reference, and the release after it drops the one the
    // constructor took. If the interface is unknown, that release drops the last reference and the
    // caller gets null.
    const HRESULT hr = folder->QueryInterface(iid, object);
    folder->Release();
    return hr;
}

HRESULT CreateNamespaceClassFactory(REFIID iid, void** object) {
    auto* factory = new (std::nothrow) NamespaceClassFactory;
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

// ---- the folder -------------------------------------------------------------------------------

NamespaceFolder::NamespaceFolder(std::shared_ptr<NamespaceStore> store)
    : NamespaceFolder(std::move(store), NamespacePlace{}) {}

// Every folder is made here, the root with a default place. The constructor takes the creator's
// reference, so whoever makes a folder must release it after handing it out.
NamespaceFolder::NamespaceFolder(std::shared_ptr<NamespaceStore> store, const NamespacePlace& place)
    : m_store(std::move(store)), m_place(place) {
    AddReference();
    if (m_place.level == NamespaceLevel::FSRoot) {
        // The backup time of the set listing is looked up at once. BindToObject and the display
        // names of sets use m_mapTime, and may be called before anyone has asked for BackupSets.
        if (const auto map = m_store->Version(u"simple.map", m_place.time)) {
            m_mapTime = map->backupTime;
        }
    }
}

NamespaceFolder::~NamespaceFolder() {
    // The list is the folder's own copy, made by Initialize.
    ILFree(m_idList);
}

HRESULT NamespaceFolder::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    // IUnknown is answered with the IShellFolder2 pointer whichever interface is asked, since COM
    // compares IUnknown pointers to see whether two interfaces belong to one object. The casts
    // matter: each base has its own address within the object.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellFolder) ||
        IsEqualGUID(iid, IID_IShellFolder2)) {
        *object = static_cast<IShellFolder2*>(this);
    } else if (IsEqualGUID(iid, IID_IPersist) || IsEqualGUID(iid, IID_IPersistFolder) ||
               IsEqualGUID(iid, IID_IPersistFolder2)) {
        *object = static_cast<IPersistFolder2*>(this);
    } else if (IsEqualGUID(iid, IID_IBrellocShellFolder)) {
        *object = static_cast<IBrellocShellFolder*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// Read from the store at the first call and then served from the cache. The result is a copy made
// under the lock, so callers can walk it without holding the lock. The four getters below work in
// the same way.
std::vector<std::int64_t> NamespaceFolder::BackupTimes() {
    std::lock_guard<std::mutex> hold(m_cacheLock);
    if (!m_haveTimes) {
        m_backupTimes = m_store->BackupTimes();
        m_haveTimes = true;
    }
    return m_backupTimes;
}

std::vector<std::u16string> NamespaceFolder::ChildFolders() {
    std::lock_guard<std::mutex> hold(m_cacheLock);
    if (!m_haveFolders) {
        // At the top of a point in time the children are the roots of the file system, which have
        // no parent path; further down they are the subfolders of this folder's path.
        m_childFolders = m_place.level == NamespaceLevel::FSRoot
                             ? m_store->Roots(m_place.time)
                             : m_store->Subfolders(m_place.path, m_place.time);
        m_haveFolders = true;
    }
    return m_childFolders;
}

std::vector<std::pair<std::u16string, NamespaceFileFields>> NamespaceFolder::ChildFiles() {
    std::lock_guard<std::mutex> hold(m_cacheLock);
    if (!m_haveFiles) {
        // Shares m_files and m_haveFiles with SetFiles. The enumerator uses this one at the Folder
        // level and SetFiles at the BackupSet level, so in its use one folder does not mix names
        // with whole paths.
        m_files = m_store->Files(m_place.path, m_place.time);
        m_haveFiles = true;
    }
    return m_files;
}

std::vector<NamespaceFileFields> NamespaceFolder::FileVersions() {
    std::lock_guard<std::mutex> hold(m_cacheLock);
    if (!m_haveVersions) {
        // Asks for the whole history of the path, whatever point in time the folder has. Deletions
        // are still in it; the enumerator drops them.
        m_versions = m_store->Versions(m_place.path);
        m_haveVersions = true;
    }
    return m_versions;
}

std::map<std::int32_t, BackupSetEntry> NamespaceFolder::BackupSets() {
    std::lock_guard<std::mutex> hold(m_cacheLock);
    if (!m_haveSets) {
        // Marked as read before the attempt, so a missing host or a failed fetch leaves an empty
        // map that later calls get without waiting again. The lock is held during the fetch: a
        // second caller waits and then finds the result.
        m_haveSets = true;
        if (HasSimpleMapHost()) {
            const SimpleMapFetch fetch;  // at most its bound: the host's thread waits
            const SimpleMapCopy copy = GetSimpleMap(*m_store, m_place.time, &fetch);
            if (copy.outcome == SimpleMapOutcome::ready) {
                // The fetched copy may come with its own backup time. Names and children of sets
                // use m_mapTime, so it has to match the listing the sets were read from.
                m_mapTime = copy.backupTime;
                m_backupSets = ReadBackupSets(copy.path);
            }
        }
    }
    return m_backupSets;
}

// Fills `files` with the set's files as whole paths, each in its version at this folder's time. It
// returns false and leaves `files` alone when the listing is not ready. Unlike BackupSets it does
// not remember that failure, so the next call tries again.
bool NamespaceFolder::SetFiles(std::vector<std::pair<std::u16string, NamespaceFileFields>>& files) {
    std::lock_guard<std::mutex> hold(m_cacheLock);
    if (!m_haveFiles) {
        const SimpleMapFetch fetch;
        const SimpleMapCopy copy = GetSimpleMap(*m_store, m_place.time, &fetch);
        if (copy.outcome != SimpleMapOutcome::ready) {
            return false;
        }
        for (const std::u16string& path : ReadBackupSetFiles(copy.path, m_place.setId)) {
            // A path in the listing for which the store has no version at this time is left out.
            if (const auto version = m_store->Version(path, m_place.time)) {
                m_files.emplace_back(path, *version);
            }
        }
        m_haveFiles = true;
    }
    files = m_files;
    return true;
}

// The name without its folders, which the enumerator gives to every version of the file. It comes
// from the folder's own last item if that is a file, else from the path.
std::u16string NamespaceFolder::FileName() {
    if (const auto own = firstItem(ILFindLastID(m_idList)); own && (own->kind & kFileItem) != 0) {
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
        return own->name.substr(own->name.rfind(u'/') + 1);  // a set's items hold whole paths
    }
    const std::size_t slash = m_place.path.rfind(u'/');
    return slash == std::u16string::npos ? m_place.path : m_place.path.substr(slash + 1);
}

// Turns path text into an item list, read relative to this folder's time and path. The list passes
// to the caller. The parser reaches the store through two callbacks, one to find a file's version
// and one to find a backup set by its number.
HRESULT NamespaceFolder::ParseDisplayName(void*, void*, const char16_t* name, ULONG* eaten,
                                          ITEMIDLIST** items, ULONG*) {
    if (name == nullptr || items == nullptr) {
        return E_INVALIDARG;
    }
    NamespacePathSource source;
    std::shared_ptr<NamespaceStore> store = m_store;
    source.file = [store](const std::u16string& path,
                          std::int64_t time) -> std::optional<ParsedFile> {
        const auto version = store->Version(path, time);
        return version ? std::optional<ParsedFile>(ParsedFile{*version}) : std::nullopt;
    };
    // A set from the listing's copy at hand: parsing never waits for a fetch.
    source.set =
        [store](std::int32_t number, std::int64_t time,
                const std::u16string&) -> std::optional<std::pair<std::u16string, std::int32_t>> {
        // The null fetch argument asks for a copy that is already there. With none ready the set
        // counts as unknown, and so does a number that the listing does not have.
        const SimpleMapCopy copy = GetSimpleMap(*store, time, nullptr);
        if (copy.outcome != SimpleMapOutcome::ready) {
            return std::nullopt;
        }
        const auto sets = ReadBackupSets(copy.path);
        const auto found = sets.find(number);
        if (found == sets.end()) {
            return std::nullopt;
        }
        return std::make_pair(found->second.name, found->second.flags);
    };
    const ParsedPath parsed = ParseNamespacePath(name, m_place.time, m_place.path, source);
    if (platform::FAILED(parsed.result)) {
        return parsed.result;
    }
    *items = static_cast<ITEMIDLIST*>(parsed.items);
    if (eaten != nullptr) {
        *eaten = static_cast<ULONG>(parsed.eaten);
    }
    return S_OK;
}

HRESULT NamespaceFolder::EnumObjects(void*, DWORD flags, IEnumIDList** enumerator) {
    if (enumerator == nullptr) {
        return E_POINTER;
    }
    *enumerator = nullptr;
    // A set's listing is read before the enumerator exists, because the enumerator itself has no
    // way to report a failure: it would show an empty set. The files read here stay in the cache
    // for it.
    if (m_place.level == NamespaceLevel::BackupSet) {
        std::vector<std::pair<std::u16string, NamespaceFileFields>> files;
        if (!SetFiles(files)) {
            // The HRESULT form of the Win32 error "file not found".
            return static_cast<HRESULT>(0x80070002);  // no listing to read
        }
    }
    auto* made = new (std::nothrow) NamespaceEnum(this, flags);
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    *enumerator = made;
    return S_OK;
}

// Walks the list item by item, moving a copy of this folder's place, and makes one child for the
// end point. From the top, the items time 1700000000, "/" and "home" lead to the FSRoot level with
// that time, then path "/", then "/home" at the Folder level. No folders are made for the steps
// between.
HRESULT NamespaceFolder::BindToObject(const ITEMIDLIST* items, void*, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // Refused before any item is read, so a query for properties costs no child folder.
    if (IsEqualGUID(iid, IID_IPropertyStore) || IsEqualGUID(iid, IID_IPropertyStoreFactory)) {
        return E_NOINTERFACE;
    }
    NamespacePlace place = m_place;
    // The set number does not carry over to children; a set item in the list sets it anew.
    place.setId = -1;
    for (const ITEMIDLIST* at = items; !ILIsEmpty(at); at = ILNext(at)) {
        const auto item = firstItem(at);
        if (!item) {
            return E_FAIL;
        }
        // The kinds are bits, and a version has both the file and the time bit. The file test must
        // stand before the time test, or a version would be taken for a point in time.
        if ((item->kind & kRootItem) != 0) {
            place.level = NamespaceLevel::MachineRoot;
        } else if ((item->kind & kFolderItem) != 0) {
            place.path = childPath(place.path, item->name);
            place.level = NamespaceLevel::Folder;
        } else if ((item->kind & kFileItem) != 0) {
            place.path = childPath(place.path, item->name);
            place.level = NamespaceLevel::File;
        } else if ((item->kind & kTimeItem) != 0) {
            // A point in time is chosen at the top of the tree, or from the all-versions view.
            const bool fromTop = place.level == NamespaceLevel::MachineRoot ||
                                 (place.level == NamespaceLevel::FSRoot && m_place.time == -1);
            if (!fromTop) {
                return E_FAIL;
            }
            place.time = item->time;
            place.level = NamespaceLevel::FSRoot;
        } else if ((item->kind & kBackupSetItem) != 0) {
            place.level = NamespaceLevel::BackupSet;
            place.setId = item->setNumber;
            // The child reads the set's listing at its own time, so it gets the time of the
            // listing that named the set, not the time of this folder.
            place.time = m_mapTime;
        } else {
            return E_FAIL;
        }
    }
    auto* child = new (std::nothrow) NamespaceFolder(m_store, place);
    if (child == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The child's list is absolute: this folder's list with the relative items behind it.
    // Initialize stores its own copy, so the combined list is freed below in either case.
    ITEMIDLIST* combined = ILCombine(m_idList, items);
    HRESULT hr = combined == nullptr ? E_OUTOFMEMORY : child->Initialize(combined);
    if (platform::SUCCEEDED(hr)) {
        hr = child->QueryInterface(iid, object);
    }
    ILFree(combined);
    // Drops the creator's reference. After a failed step it was the last one; after a good query
    // the caller's remains.
    child->Release();
    return hr;
}

HRESULT NamespaceFolder::BindToStorage(const ITEMIDLIST* items, void* bindContext, REFIID iid,
                                       void** object) {
    // The bind context is not used, and storage requests get the same child folder as BindToObject
    // gives.
    return BindToObject(items, bindContext, iid, object);
}

// Orders two item lists by their first items and, if these are equal, by the rest. The low 16 bits
// of `how` choose the column for files and versions; points in time, folders and sets have one
// fixed order. The answer is in the form of CompareResult, or a failure code.
HRESULT NamespaceFolder::CompareIDs(LPARAM how, const ITEMIDLIST* first, const ITEMIDLIST* second) {
    const auto a = firstItem(first);
    const auto b = firstItem(second);
    if (!a || !b) {
        // An empty list sorts before any item: a shorter list that begins a longer one first.
        return CompareResult(a ? 1 : b ? -1 : 0);
    }
    // Items of different kinds are kept in groups by the value of their kind bits, before names or
    // columns are looked at.
    if (a->kind != b->kind) {
        return CompareResult(a->kind < b->kind ? -1 : 1);
    }
    // The flags stand above the column number, which is the low 16 bits.
    const auto flags = static_cast<std::uint32_t>(how) & 0xFFFF0000U;
    const int column = static_cast<int>(how & 0xFFFF);
    int order = 0;
    // Versions come first because they also match the plain time and file tests below. Their names
    // are left out of the comparison, since the items of one history share a name.
    if ((a->kind & kTimeItem) != 0 && (a->kind & kFileItem) != 0) {
        if ((flags & SHCIDS_ALLFIELDS) != 0) {
            for (int c = 1; c <= 5 && order == 0; ++c) {
                order = compareFileColumn(*a, *b, c);
            }
        } else if ((flags & SHCIDS_CANONICALONLY) != 0 || column == 0) {
            order = compareFileColumn(*a, *b, 1);  // versions of one file differ by time
        } else {
            order = compareFileColumn(*a, *b, column);
        }
    } else if ((a->kind & kTimeItem) != 0) {
        order = threeWay(a->time, b->time);
    } else if ((a->kind & kFolderItem) != 0) {
        order = CompareNamesLogical(a->name, b->name);
    } else if ((a->kind & kRootItem) != 0) {
        order = 0;
    } else if ((a->kind & kFileItem) != 0) {
        if ((flags & SHCIDS_ALLFIELDS) != 0) {
            for (int c = 0; c <= 5 && order == 0; ++c) {
                order = compareFileColumn(*a, *b, c);
            }
        } else if ((flags & SHCIDS_CANONICALONLY) != 0) {
            // The canonical test asks for identity and not for a pleasant order, so it compares
            // the exact text without reading numbers or folding case.
            order = threeWay(a->name, b->name);
        } else {
            order = compareFileColumn(*a, *b, column);
        }
    } else if ((a->kind & kBackupSetItem) != 0) {
        order = CompareNamesLogical(a->name, b->name);
    }
    if (order != 0) {
        return CompareResult(order);
    }
    // Equal first items: the rests, as the child they lead into compares them.
    const ITEMIDLIST* restA = ILNext(first);
    const ITEMIDLIST* restB = ILNext(second);
    if (ILIsEmpty(restA) || ILIsEmpty(restB)) {
        return CompareResult(ILIsEmpty(restA) ? (ILIsEmpty(restB) ? 0 : -1) : 1);
    }
    ITEMIDLIST* head = ILCloneFirst(first);
    if (head == nullptr) {
        return E_OUTOFMEMORY;
    }
    IShellFolder2* child = nullptr;
    HRESULT hr = BindToObject(head, nullptr, IID_IShellFolder2, reinterpret_cast<void**>(&child));
    ILFree(head);
    if (platform::FAILED(hr)) {
        return hr;
    }
    // The flags go down, but the column does not: in the child the column is 0, the name. For
    // "home" then "a" against "home" then "b", the "home" folder compares "a" with "b" and its
    // answer is returned unchanged.
    hr = child->CompareIDs(static_cast<LPARAM>(flags), restA, restB);
    child->Release();
    return hr;
}

namespace {

// The view's first mode and order: a file's versions in details, newest first.
class NamespaceFolderViewCallback final : private ModuleObject, public IShellFolderViewCB {
public:
    explicit NamespaceFolderViewCallback(NamespaceFolder& folder) : m_folder(folder) {
        // Keeps the folder alive as long as the view holds the callback. The constructor takes no
        // reference on the callback itself, so its creator has to.
        m_folder.AddRef();
    }
    ~NamespaceFolderViewCallback() override { m_folder.Release(); }
    NamespaceFolderViewCallback(const NamespaceFolderViewCallback&) = delete;
    NamespaceFolderViewCallback& operator=(const NamespaceFolderViewCallback&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellFolderViewCB)) {
            *object = static_cast<IShellFolderViewCB*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return AddReference(); }
    ULONG Release() override { return ReleaseReference(); }
    HRESULT MessageSFVCB(UINT message, WPARAM wParam, LPARAM lParam) override {
        // At levels other than File the view keeps its own defaults.
        if (m_folder.Place().level != NamespaceLevel::File) {
            return E_NOTIMPL;
        }
        switch (message) {
            case SFVM_DEFVIEWMODE:
                if (lParam != 0) {
                    *reinterpret_cast<int*>(lParam) = FVM_DETAILS;
                }
                return S_OK;
            // `wParam` points to the direction, where -1 is descending, and `lParam` to the
            // column. Column 1 is the backup time, the same column that GetDefaultColumn gives for
            // a file.
            case SFVM_GETSORTDEFAULTS:
                if (wParam != 0) {
                    *reinterpret_cast<int*>(wParam) = -1;
                }
                if (lParam != 0) {
                    *reinterpret_cast<int*>(lParam) = 1;
                }
                return S_OK;
            default:
                return E_NOTIMPL;
        }
    }

private:
    NamespaceFolder& m_folder;
};

}  // namespace

HRESULT NamespaceFolder::CreateViewObject(void*, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // The view itself is the hosting program's list over this folder; it asks for the
    // folder's view callback alone.
    if (!IsEqualGUID(iid, IID_IShellFolderViewCB)) {
        return E_NOINTERFACE;
    }
    // A directory account's backups are shown to the machine administrator user alone; the host
    // tells anyone else why (OtherUserNotice).
    if (!CurrentUserMayRestore(kMauAnswerWait)) {
        return E_ACCESSDENIED;
    }
    auto* callback = new (std::nothrow) NamespaceFolderViewCallback(*this);
    if (callback == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The callback starts without a reference, unlike the folder and the enumerator. This one
    // keeps it through the query; the release after it frees the callback if the query failed.
    callback->AddRef();
    const HRESULT result = callback->QueryInterface(iid, object);
    callback->Release();
    return result;
}

// Narrows the caller's mask to what all the items have in common. A folder and a file at a fixed
// point in time share SFGAO_ISSLOW and lose the folder bits. With a count of 0 the mask stays as
// it came.
HRESULT NamespaceFolder::GetAttributesOf(UINT count, const ITEMIDLIST** items, DWORD* inOut) {
    if (inOut == nullptr) {
        return E_POINTER;
    }
    for (UINT i = 0; i < count; ++i) {
        const auto item = firstItem(items[i]);
        DWORD attributes = 0;
        // An item that cannot be read has no attributes, which clears the whole mask and not just
        // its own share.
        if (!item || (item->kind & kRootItem) != 0) {
            attributes = 0;
        } else if ((item->kind & kTimeItem) != 0) {
            // At the roots (and in a set's folder: no path) a point in time, or a version, is
            // a folder again.
            attributes = m_place.path.empty() ? SFGAO_FOLDER | SFGAO_HASSUBFOLDER |
                                                    SFGAO_NONENUMERATED | SFGAO_ISSLOW
                                              : SFGAO_ISSLOW;
        } else if ((item->kind & kFolderItem) != 0) {
            attributes = SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_ISSLOW;
        } else if ((item->kind & kFileItem) != 0) {
            // In the all-versions view a file is a folder of its versions.
            attributes = m_place.time == -1 ? SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_ISSLOW
                                            : SFGAO_ISSLOW;
        } else if ((item->kind & kBackupSetItem) != 0) {
            attributes = SFGAO_FOLDER | SFGAO_ISSLOW;
        }
        *inOut &= attributes;
    }
    return S_OK;
}

// Gives a context menu for any selection the menu accepts, or one icon that stands for the whole
// selection. An empty selection succeeds with a null object, so callers must check the pointer.
HRESULT NamespaceFolder::GetUIObjectOf(void*, UINT count, const ITEMIDLIST** items, REFIID iid,
                                       UINT*, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (count == 0) {
        return S_OK;
    }
    if (IsEqualGUID(iid, IID_IContextMenu)) {
        auto* menu = new (std::nothrow) NamespaceContextMenu(*this, GetNamespaceMenuHost());
        if (menu == nullptr) {
            return E_OUTOFMEMORY;
        }
        menu->AddRef();
        HRESULT result = menu->SetSelection(count, items);
        // SetSelection must return exactly S_OK. With any other code the menu is released and the
        // caller gets that code and no object.
        if (result == S_OK) {
            result = menu->QueryInterface(iid, object);
        }
        menu->Release();
        return result;
    }
    if (!IsEqualGUID(iid, IID_IExtractIconW)) {
        return E_NOINTERFACE;
    }
    const auto first = firstItem(items[0]);
    if (!first) {
        return E_FAIL;
    }
    // True for the folder "/" and for names that begin with "//". A name such as "/home" is no
    // root.
    const auto isRoot = [](const NamespaceItem& item) {
        return item.kind == kFolderItem && !item.name.empty() && item.name[0] == u'/' &&
               (item.name.size() == 1 || item.name[1] == u'/');
    };
    const bool folderLike = (first->kind & (kFolderItem | kBackupSetItem)) != 0;
    // One icon can stand for several items only if they look alike: the same kind, no mix of roots
    // and ordinary folders, and no files, since a file's icon depends on its name.
    for (UINT i = 1; i < count; ++i) {
        const auto other = firstItem(items[i]);
        if (!other || other->kind != first->kind || (first->kind & kFileItem) != 0 ||
            (folderLike && isRoot(*other) != isRoot(*first))) {
            return E_FAIL;
        }
    }
    IExtractIconW* icon = nullptr;
    // "/" also passes isRoot, so it must be tested first to get the drive icon and not the one for
    // shares.
    if (first->kind == kFolderItem && first->name == u"/") {
        icon = CreateNamespaceIcon(NamespaceIconKind::drive);
    } else if (isRoot(*first)) {
        icon = CreateNamespaceIcon(NamespaceIconKind::share);
    } else if (folderLike) {
        icon = CreateNamespaceIcon(NamespaceIconKind::folder);
    } else if ((first->kind & kFileItem) != 0) {
        icon = CreateNamespaceIcon(NamespaceIconKind::file, first->name);
    } else if ((first->kind & kTimeItem) != 0) {
        icon = CreateNamespaceIcon(NamespaceIconKind::time);
    } else {
        return E_NOINTERFACE;
    }
    if (icon == nullptr) {
        return E_OUTOFMEMORY;
    }
    *object = icon;
    return S_OK;
}

// Builds a name in one of several forms. The parsing form is path text with "::B" and "::S"
// commands; the others are texts for people, shorter with SHGDN_INFOLDER, and for the address bar
// with this folder's time added in most cases.
HRESULT NamespaceFolder::GetDisplayNameOf(const ITEMIDLIST* list, DWORD flags, STRRET* name) {
    if (name == nullptr) {
        return E_POINTER;
    }
    // Items cannot be renamed, as SetNameOf refuses, so no name for editing is given.
    if ((flags & SHGDN_FOREDITING) != 0) {
        return E_FAIL;
    }
    const auto item = firstItem(list);
    if (!item) {
        return E_FAIL;
    }
    const bool parsing = (flags & SHGDN_FORPARSING) != 0;
    const bool inFolder = (flags & SHGDN_INFOLDER) != 0;
    const bool addressBar = (flags & SHGDN_FORADDRESSBAR) != 0;
    // This folder's own path text: its point in time, then its path.
    std::u16string own = m_place.time > 0 && m_place.level != NamespaceLevel::BackupSet
                             ? timeCommand(m_place.time)
                             : u"";
    // For time 1700000000, "/home" gives "::B1700000000/home" and "C:" gives "::B1700000000/C:".
    // The slash is added only where the path does not bring its own. The times 0 and -1 put no
    // command in front.
    if (!m_place.path.empty()) {
        own = own.empty() ? m_place.path
                          : own + (m_place.path[0] == u'/' ? u"" : u"/") + m_place.path;
    }
    // The address bar says which point in time this folder shows.
    const auto withTime = [this](const std::u16string& text) {
        // The all-versions view has no single date, so it gets a fixed branding text. Time 0 gets
        // a message without a date, and any other time is written out in local form.
        if (m_place.time == -1) {
            return BrandedFormat(1649, {text, brandText(1002)});
        }
        if (m_place.time == 0) {
            return BrandedFormat(1650, {text});
        }
        const auto [date, time] = LocalDateAndTime(m_place.time);
        return BrandedFormat(1651, {text, date, time});
    };
    std::u16string text;
    if ((item->kind & kFileItem) != 0) {
        const bool version = (item->kind & kTimeItem) != 0;
        const bool inSet = m_place.level == NamespaceLevel::BackupSet;
        // A set's items hold whole paths; a File folder's path is its file's own.
        const std::u16string full = inSet ? item->name
                                    : m_place.level == NamespaceLevel::File
                                        ? m_place.path
                                        : childPath(m_place.path, item->name);
        const std::u16string shown =
            inSet ? item->name.substr(item->name.rfind(u'/') + 1) : item->name;
        if (addressBar) {
            text = withTime(parsing ? full : shown);
        } else if (parsing && inFolder) {
            // Versions of one file share its name, so the parsing form uses the backup time to
            // tell them apart.
            text = version ? timeCommand(item->file.backupTime) : item->name;
        } else if (parsing) {
            text = version ? childPath(own, timeCommand(item->file.backupTime))
                           : childPath(own, item->name);
        } else if (inFolder || inSet) {
            text = shown;
        } else {
            text = BrandedFormat(1656, {item->name, m_place.path});
        }
    } else if ((item->kind & kTimeItem) != 0) {
        const auto [date, time] = LocalDateAndTime(item->time);
        if (parsing && !addressBar) {
            text = inFolder ? timeCommand(item->time) : childPath(own, timeCommand(item->time));
        } else if (addressBar || inFolder) {
            text = BrandedFormat(1657, {date, time});
        } else {
            text = BrandedFormat(1658, {date, time, brandText(1002)});
        }
    } else if ((item->kind & kFolderItem) != 0) {
        // A root of the whole file system stands where a drive would.
        const bool topDrive = m_place.path.empty() && item->name == u"/";
        if (addressBar) {
            text = parsing    ? childPath(m_place.path, item->name)
                   : topDrive ? BrandedFormat(1653, {item->name})
                              : item->name;
            // The address bar's parts name no time: the whole address does.
            if (!inFolder) {
                text = withTime(text);
            }
        } else if (parsing) {
            text = inFolder ? item->name : childPath(own, item->name);
        } else if (inFolder) {
            text = BrandedFormat(topDrive ? 1653 : 1652, {item->name});
        } else {
            text = BrandedFormat(topDrive ? 1655 : 1654, {item->name, brandText(1001)});
        }
    } else if ((item->kind & kBackupSetItem) != 0) {
        // The set as its listing's backup time lists it.
        const std::u16string command = u"::S" + Utf16Of(std::to_string(item->setNumber)) + u":" +
                                       Utf16Of(hexText(static_cast<std::uint32_t>(item->setFlags)));
        if (parsing && !addressBar) {
            // Set 5 with the flags 31 is "::S5:1f" inside the folder. The full form puts the
            // listing's time in front, as in "::B1700000000/::S5:1f", because a set number has a
            // meaning only within its listing.
            text = inFolder ? command : childPath(timeCommand(m_mapTime), command);
        } else if (inFolder || m_mapTime == -1) {
            text = item->name;
        } else {
            const auto [date, time] = LocalDateAndTime(m_mapTime);
            text = BrandedFormat(1651, {item->name, date, time});
        }
    } else {
        return E_FAIL;
    }
    return giveText(text, name);
}

HRESULT NamespaceFolder::SetNameOf(void*, const ITEMIDLIST*, const char16_t*, DWORD,
                                   ITEMIDLIST** renamed) {
    // Cleared even though renaming is refused, so a caller that frees the result does not use a
    // stale pointer.
    if (renamed != nullptr) {
        *renamed = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT NamespaceFolder::GetDefaultSearchGUID(GUID*) {
    return E_NOTIMPL;
}

HRESULT NamespaceFolder::EnumSearches(IEnumExtraSearch** searches) {
    if (searches != nullptr) {
        *searches = nullptr;
    }
    return E_NOINTERFACE;
}

HRESULT NamespaceFolder::GetDefaultColumn(DWORD, ULONG* sort, ULONG* display) {
    // A file's folder shows versions that share one name, so column 1, the backup time, is what
    // sorts them; other levels sort by name.
    if (sort != nullptr) {
        *sort = m_place.level == NamespaceLevel::File ? 1 : 0;
    }
    if (display != nullptr) {
        *display = 0;
    }
    return S_OK;
}

HRESULT NamespaceFolder::GetDefaultColumnState(UINT column, DWORD* flags) {
    if (flags == nullptr) {
        return E_POINTER;
    }
    // The top level lists points in time and leaves the choice of columns to the view.
    if (m_place.level == NamespaceLevel::MachineRoot) {
        return E_NOTIMPL;
    }
    if (column >= kColumnCount) {
        return E_INVALIDARG;
    }
    *flags = SHCOLSTATE_TYPE_STR | (kColumns[column].shown ? SHCOLSTATE_ONBYDEFAULT : 0);
    return S_OK;
}

HRESULT NamespaceFolder::MapColumnToSCID(UINT column, SHCOLUMNID* property) {
    // The range is tested before the pointer, so a caller can count columns by raising the number
    // until this fails.
    if (column >= kColumnCount) {
        return E_FAIL;
    }
    if (property == nullptr) {
        return E_POINTER;
    }
    property->fmtid = kColumns[column].fmtid;
    property->pid = kColumns[column].pid;
    return S_OK;
}

// The one source for column contents. GetDetailsEx passes `value` for a typed result and
// GetDetailsOf passes `text` for a printable one; either may be null. Columns that do not apply to
// the item succeed with an empty value and untouched text.
HRESULT NamespaceFolder::Details(const ITEMIDLIST* list, int column, PROPVARIANT* value,
                                 std::u16string* text) {
    if (value != nullptr) {
        // Empty from the start, so early returns and columns without content leave a variant the
        // caller can clear.
        value->vt = VT_EMPTY;
    }
    const auto item = firstItem(list);
    if (!item) {
        return E_INVALIDARG;
    }
    // Folders, points in time and sets have no size, dates or attributes of their own.
    const bool noFileFields =
        (item->kind & kFolderItem) != 0 || item->kind == kTimeItem || item->kind == kBackupSetItem;
    // Fills both forms from one Unix time. The value keeps UTC, as FILETIME or as a variant date,
    // while the text is in local time and is empty for 0 and -1.
    const auto setTime = [&](std::int64_t seconds, bool fileTime) {
        if (value != nullptr) {
            value->vt = fileTime ? VT_FILETIME : VT_DATE;
            if (fileTime) {
                value->uhVal = UnixToFileTime(seconds);
            } else {
                value->date = UnixToVariantDate(seconds);
            }
        }
        if (text != nullptr) {
            *text = FormatLocalTime(seconds);
        }
    };
    switch (column) {
        case 0: {
            // A point in time is named by its local date and time.
            const std::u16string name =
                item->kind == kTimeItem ? FormatLocalTime(item->time) : item->name;
            if (value != nullptr) {
                value->bstrVal = CoTaskMemDupString(name.c_str());
                if (value->bstrVal == nullptr) {
                    return E_OUTOFMEMORY;
                }
                // The type is set after the allocation has worked; on failure the variant stays
                // empty and no one frees a null string as if it held text.
                value->vt = VT_BSTR;
            }
            if (text != nullptr) {
                *text = name;
            }
            break;
        }
        case 1:
            // File before time again: a version carries its backup time in the file fields, a
            // point in time in `time`. A set shows the time of the listing it was read from.
            if ((item->kind & kFileItem) != 0) {
                setTime(item->file.backupTime, true);
            } else if ((item->kind & kTimeItem) != 0) {
                setTime(item->time, true);
            } else if (item->kind == kBackupSetItem) {
                setTime(m_mapTime, true);
            }
            break;
        case 2:
            if (!noFileFields) {
                if (value != nullptr) {
                    value->vt = VT_UI8;
                    value->uhVal = static_cast<std::uint64_t>(item->file.size);
                }
                if (text != nullptr) {
                    *text = FormatByteSize(item->file.size);
                }
            }
            break;
        case 3:
        case 4:
            if (!noFileFields) {
                // The file's own dates are variant dates, whereas the backup time above is a
                // FILETIME.
                setTime(column == 3 ? item->file.mtime : item->file.ctime, false);
            }
            break;
        case 5:
            if (value != nullptr) {
                value->vt = VT_UI4;
                // Items without file fields report 0x10, the Windows attribute bit for a
                // directory, but show no letters for it.
                value->ulVal = noFileFields ? 0x10 : item->file.attributes;
            }
            if (text != nullptr) {
                *text = noFileFields ? u"" : FormatAttributeNames(item->file.attributes);
            }
            break;
        default:
            break;
    }
    return S_OK;
}

// Finds the column by its property key, the reverse of MapColumnToSCID, and lets Details fill the
// typed value.
HRESULT NamespaceFolder::GetDetailsEx(const ITEMIDLIST* item, const SHCOLUMNID* property,
                                      PROPVARIANT* value) {
    if (property == nullptr || value == nullptr) {
        return E_INVALIDARG;
    }
    for (UINT column = 0; column < kColumnCount; ++column) {
        if (IsEqualGUID(property->fmtid, kColumns[column].fmtid) &&
            property->pid == kColumns[column].pid) {
            return Details(item, static_cast<int>(column), value, nullptr);
        }
    }
    // A property outside the table is no error for a real item: it succeeds with an empty value. A
    // null item is refused here as it is in Details.
    value->vt = VT_EMPTY;
    return item == nullptr ? E_INVALIDARG : S_OK;
}

// With a null item this describes the column header, otherwise it gives the item's text. The
// alignment is set in both cases.
HRESULT NamespaceFolder::GetDetailsOf(const ITEMIDLIST* item, UINT column, SHELLDETAILS* details) {
    if (column >= kColumnCount) {
        return E_FAIL;
    }
    if (details == nullptr) {
        return E_POINTER;
    }
    details->fmt = kColumns[column].format;
    if (item == nullptr) {
        const std::u16string header = brandText(kColumns[column].text);
        const int times = kColumns[column].widthTimesHeader;
        // The width follows the header text, so it fits after translation: a header of 8
        // characters with the factor 2 gives 16. The name column has the factor 0 and takes 30.
        details->cxChar = times == 0 ? 30 : times * static_cast<int>(header.size());
        return giveText(header, &details->str);
    }
    std::u16string text;
    const HRESULT hr = Details(item, static_cast<int>(column), nullptr, &text);
    if (platform::FAILED(hr)) {
        return hr;
    }
    return giveText(text, &details->str);
}

HRESULT NamespaceFolder::GetClassID(CLSID* id) {
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    *id = NamespaceClsid();
    return S_OK;
}

// Stores the folder's absolute item list. BindToObject calls it for each child; FileName,
// GetCurFolder and the children's own lists depend on it.
HRESULT NamespaceFolder::Initialize(const ITEMIDLIST* list) {
    if (list == nullptr) {
        return E_INVALIDARG;
    }
    ITEMIDLIST* copy = ILClone(list);
    if (copy == nullptr) {
        return E_FAIL;
    }
    // The old list is freed after the copy was made, so a failed copy leaves the folder as it was,
    // and passing the folder's own list works.
    ILFree(m_idList);
    m_idList = copy;
    return S_OK;
}

HRESULT NamespaceFolder::GetCurFolder(ITEMIDLIST** list) {
    if (list == nullptr) {
        return E_INVALIDARG;
    }
    *list = nullptr;
    // A folder that was not initialized has no position to report.
    if (m_idList == nullptr) {
        return E_FAIL;
    }
    *list = ILClone(m_idList);
    return *list == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Shares the store itself and not a copy; the caller's pointer keeps it open even after the folder
// is gone.
HRESULT NamespaceFolder::GetManifest(std::shared_ptr<NamespaceStore>* store) {
    if (store == nullptr) {
        return E_INVALIDARG;
    }
    *store = m_store;
    return m_store == nullptr ? E_FAIL : S_OK;
}

}  // namespace Shell

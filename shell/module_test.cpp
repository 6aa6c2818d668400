/*
 * Tests the shell module mainly from outside, as a file manager uses it: the fixture loads the
 * library, attaches it and gets every object through its exported functions. The module reads
 * SQLite stores that the tests write beneath a private root named by BRELLOC_ROOT. That root and
 * its stores last for a whole suite, so a test rewrites the tables it depends on and puts back
 * settings it changed. Many tests end by asking whether the module can unload, which shows that no
 * object was left alive. The last suite plays the part of Files for the Nautilus extension, with
 * GObject types of its own.
 */
#include "shell/module.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-object.h>
// The interface's header declares Files' three entry points without C linkage.
extern "C" {
#include <nautilus-extension.h>
}
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/locations.h"
#include "platform/shellext.h"
#include "platform/shellfolder.h"
#include "service/pipe/pipe_client.h"
#include "service/pipe/pipe_server.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "shell/service_pipe.h"
#include "shell/shell_ext.h"
#include "shell/simple_map.h"
#include "shell/thread_stores.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

namespace Shell {
namespace {

namespace fs = std::filesystem;
using namespace platform;

// Checks name preparation and the host table one after the other, so a failure shows which of the
// two is wrong. The paths are only text here; none of these programs has to exist.
TEST(ShellHostGating, HostTable) {
    struct Case {
        const char* host;
        const char* module;
        const char* prepared;
        ModuleMode mode;
    };
    // "C/EXPLORER.EXE" covers both the dropped folder and the lower-casing. The stat and svc
    // programs share the module's prefix with conf but reach registration only.
    const Case cases[] = {
        {"/usr/bin/nautilus", "/lib/brellocshell.so", "nautilus", ModuleMode::full},
        {"/opt/b/brellocconf", "/opt/b/brellocshell.so", "conf", ModuleMode::full},
        {"C/EXPLORER.EXE", "brellocshell.so", "explorer.exe", ModuleMode::full},
        {"/opt/b/brellocstat", "/opt/b/brellocshell.so", "stat", ModuleMode::registration},
        {"/opt/b/brellocsvc", "/opt/b/brellocshell.so", "svc", ModuleMode::registration},
        {"/x/consent.exe", "brellocshell.so", "consent.exe", ModuleMode::inert},
        {"/usr/bin/gedit", "brellocshell.so", "gedit", ModuleMode::refuse},
        // The prefix is what precedes "shell" in the module's own name: with a "lib" in front
        // it is "libbrelloc", which no program name starts with, so every program is refused.
        {"/opt/b/brellocconf", "/opt/b/libbrellocshell.so", "brellocconf", ModuleMode::refuse},
        // A module name without "shell" strips nothing.
        {"/opt/b/brellocconf", "/opt/b/brelloc.so", "brellocconf", ModuleMode::refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + std::string(" with ") + c.module);
        const std::string prepared = PrepareHostName(c.host, c.module);
        EXPECT_EQ(prepared, c.prepared);
        EXPECT_EQ(ClassifyHostProcess(prepared), c.mode);
    }
}

// A path belongs to the longest mount point that holds it as whole components, and its location is
// the mount's root followed by the rest of the path. "/home/ann/a.txt" lies under "/" and "/home",
// and "/home" wins, leaving "/ann/a.txt".
TEST(ShellVolumeLocation, LongestMountHoldingThePath) {
    // The entries differ in their minor numbers, so the device comparison below shows which mount
    // was picked.
    std::vector<MountEntry> mounts(4);
    mounts[0].mountPoint = "/";
    mounts[0].root = "/";
    mounts[1].mountPoint = "/home";
    mounts[1].root = "/";
    mounts[1].minor = 1;
    mounts[2].mountPoint = "/srv/data";  // a folder of another file system, bound here
    mounts[2].root = "/exports/data";
    mounts[2].minor = 2;
    mounts[3].mountPoint = "/home2";
    mounts[3].root = "/";
    mounts[3].minor = 3;
    struct Case {
        const char* path;
        int mount;
        const char* inside;
    };
    // "/homework/c" begins with the letters of "/home" but is not inside it, so it falls back to
    // "/". "/srv/data/d" swaps the mount point for the bound root and gives "/exports/data/d". The
    // mount point itself, "/home", gives "/" and not an empty path.
    const Case cases[] = {
        {"/etc/passwd", 0, "/etc/passwd"},
        {"/home/ann/a.txt", 1, "/ann/a.txt"},
        {"/home2/b", 3, "/b"},
        {"/homework/c", 0, "/homework/c"},
        {"/srv/data/d", 2, "/exports/data/d"},
        {"/home", 1, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto [device, inside] = VolumeLocationOf(mounts, c.path);
        EXPECT_EQ(device, volumeIdentity(mounts[c.mount].major, mounts[c.mount].minor));
        EXPECT_EQ(inside, c.inside);
    }
    // With no mount table there is no device to name, and the empty string says so.
    EXPECT_TRUE(VolumeLocationOf({}, "/a").first.empty());
}

// The tests' trees lie outside the temporary folder, which the backup never takes.
void TreesOutsideTheTemporaryFolder() {
    const fs::path base = testing_support::folderOutsideDefaultExclusions();
    ASSERT_FALSE(base.empty()) << "no folder outside the default exclusions";
    const fs::path scratch = base / "shell-host-trees";
    fs::create_directories(scratch);
    // TMPDIR must be set before a TempDir is made, because the helper picks its place by that
    // variable. Without this the trees would fall under a default exclusion and no file in them
    // could ever wait for a backup.
    ASSERT_EQ(setenv("TMPDIR", scratch.c_str(), 1), 0);
}

// The module as the file manager loads it: dlopen, its exports, its factories and objects,
// over stores the test writes in a private data folder.
class ShellModuleHost : public ::testing::Test {
protected:
    // The order matters: the temporary folder is moved first, then the private root is created and
    // named in the environment, and only then is the module loaded and attached, so that it finds
    // the test's data folder and not the user's.
    static void SetUpTestSuite() {
        TreesOutsideTheTemporaryFolder();
        s_root = new testing_support::TempDir;
        ASSERT_EQ(setenv("BRELLOC_ROOT", s_root->path().c_str(), 1), 0);
        // The settings sections this process writes through are the module's own where the
        // two share the settings library; the module's detach releases them.
        s_module = dlopen(SHELL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        // Exports are looked up by handle, because RTLD_LOCAL keeps the module's symbols out of
        // the global scope.
        ASSERT_NE(s_module, nullptr) << dlerror();
        auto attach = reinterpret_cast<BOOL (*)()>(dlsym(s_module, "ShellModuleAttach"));
        ASSERT_NE(attach, nullptr);
        // The module starts in refuse mode, so its class objects are unavailable until this call.
        // It succeeds only when the running test program's own name is in the host table and the
        // branding bundle lies beside the module.
        ASSERT_NE(attach(), 0);
        s_getClassObject =
            reinterpret_cast<DllGetClassObjectFunction>(dlsym(s_module, "DllGetClassObject"));
        s_canUnloadNow =
            reinterpret_cast<DllCanUnloadNowFunction>(dlsym(s_module, "DllCanUnloadNow"));
        s_register =
            reinterpret_cast<DllRegisterServerFunction>(dlsym(s_module, "DllRegisterServer"));
        ASSERT_NE(s_getClassObject, nullptr);
        ASSERT_NE(s_canUnloadNow, nullptr);
        ASSERT_NE(s_register, nullptr);
    }
    static void TearDownTestSuite() {
        // The set-up may have stopped before the library was loaded. After the detach the library
        // stays mapped; no dlclose follows.
        if (s_module != nullptr) {
            reinterpret_cast<void (*)()>(dlsym(s_module, "ShellModuleDetach"))();
        }
        unsetenv("BRELLOC_ROOT");
        delete s_root;
    }

    static fs::path dataDir() { return serviceDataDir(); }

    // Callers build the SQL by joining strings, so a path passed to them must not contain a single
    // quote. On failure the assertion ends only this helper; the test is marked failed, but its
    // caller runs on.
    static void exec(sqlite3* db, const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << " in " << sql;
    }
    // Creates the data folder when needed and opens or creates the store in it. The caller closes
    // the handle. EXPECT is used because a fatal assertion cannot stand in a function that returns
    // a value.
    static sqlite3* openStore(const char* name) {
        fs::create_directories(dataDir());
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((dataDir() / name).c_str(), &db), SQLITE_OK);
        return db;
    }
    // The manifest's two tables as the service keeps them, the columns the module reads.
    static void writeManifest(const std::vector<std::string>& backedUp,
                              const std::vector<std::string>& deletedOnly = {}) {
        // Replaces the whole manifest: both lists start from empty tables, so a file left out of a
        // call is no longer known to the module afterwards. The checks on fresh answers rely on
        // this.
        sqlite3* db = openStore("manifest.dat");
        exec(db,
             "DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS patches;"
             "DROP TABLE IF EXISTS deleted_patches;"
             "CREATE TABLE files (filename TEXT NOT NULL UNIQUE);"
             "CREATE TABLE patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL);"
             "CREATE TABLE deleted_patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT "
             "NULL);");
        for (const auto& name : backedUp) {
            // Both statements run on one connection, so last_insert_rowid() in the second is the
            // file row that the first has just added.
            exec(db, "INSERT INTO files VALUES ('" + name +
                         "');"
                         "INSERT INTO patches VALUES (last_insert_rowid(), 100);");
        }
        // These files have a row in the files table but none in patches, which tells a file whose
        // backups are all gone from one that can still be restored.
        for (const auto& name : deletedOnly) {
            exec(db, "INSERT INTO files VALUES ('" + name +
                         "');"
                         "INSERT INTO deleted_patches VALUES (last_insert_rowid(), 100);");
        }
        sqlite3_close(db);
    }
    // changes.dat: each file's operations as (time, type), type -1 for none recorded.
    struct Ops {
        std::string path;
        std::vector<std::pair<int, int>> ops;
    };
    static void writeChanges(const std::vector<Ops>& files) {
        sqlite3* db = openStore("changes.dat");
        exec(db,
             "DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS ops;"
             "CREATE TABLE files (id INTEGER PRIMARY KEY, device TEXT, filename TEXT);"
             "CREATE TABLE ops (filename_id INTEGER, timestamp INTEGER, type INTEGER, start "
             "INTEGER, end INTEGER);");
        // The change log names a file by its device and its path inside that volume, not by its
        // full path, so each path goes through the mount table first.
        const auto mounts = readMountTable();
        for (const Ops& file : files) {
            const auto [device, inside] = VolumeLocationOf(mounts, file.path);
            exec(db, "INSERT INTO files (device, filename) VALUES ('" + device + "','" + inside +
                         "');");
            for (const auto& [time, type] : file.ops) {
                // MAX(id) is the file inserted just above, since the ids rise with each insert
                // into the new table. An operation {5, -1} becomes time 5 with type NULL.
                exec(db, "INSERT INTO ops VALUES ((SELECT MAX(id) FROM files)," +
                             std::to_string(time) + "," +
                             (type < 0 ? std::string("NULL") : std::to_string(type)) + ",0,0);");
            }
        }
        sqlite3_close(db);
    }

    // A backup set of conf.dat: its folders (included or not) and its rules' columns as the
    // configuration store writes them.
    struct SetRow {
        bool selected, excluded;
        std::vector<std::pair<bool, std::string>> folders;
        std::vector<std::string> rules;  // "include,type,operator,extensions,size,start,end,group"
    };
    static void writeSets(const std::vector<SetRow>& sets) {
        // Opens conf.dat without creating its folder, so writeConf must have run before. Only the
        // three tables of the sets are replaced; the file-system selection stays as it was.
        sqlite3* conf = nullptr;
        ASSERT_EQ(sqlite3_open((serviceConfigDir() / "conf.dat").c_str(), &conf), SQLITE_OK);
        exec(
            conf,
            "DROP TABLE IF EXISTS sets; DROP TABLE IF EXISTS fsitems; DROP TABLE IF EXISTS rules;"
            "CREATE TABLE sets (guid TEXT NOT NULL, name TEXT NOT NULL, selected INTEGER, "
            "excluded INTEGER);"
            "CREATE TABLE fsitems (set_id INTEGER NOT NULL, include INTEGER NOT NULL, folder TEXT "
            "NOT NULL);"
            "CREATE TABLE rules (id INTEGER PRIMARY KEY, set_id INTEGER NOT NULL, include INTEGER, "
            "type INTEGER, operator INTEGER, extensions TEXT, size INTEGER, start_date TEXT, "
            "end_date TEXT, and_op_group INTEGER);");
        for (std::size_t i = 0; i < sets.size(); ++i) {
            // Row ids are set by hand, counting from 1, so that the folders and rules below can
            // refer to their set without a query.
            const std::string id = std::to_string(i + 1);
            exec(conf, "INSERT INTO sets (rowid, guid, name, selected, excluded) VALUES (" + id +
                           ",'g" + id + "','set " + id + "'," + std::to_string(sets[i].selected) +
                           "," + std::to_string(sets[i].excluded) + ");");
            for (const auto& [include, folder] : sets[i].folders) {
                exec(conf, "INSERT INTO fsitems VALUES (" + id + "," + std::to_string(include) +
                               ",'" + folder + "');");
            }
            for (const std::string& rule : sets[i].rules) {
                // The rule text is pasted in as eight SQL values.
                // "1,0,0,'\"doc\"',NULL,NULL,NULL,0" therefore means include 1, type 0, operator
                // 0, the quoted extension doc, no size or dates, and group 0.
                exec(conf,
                     "INSERT INTO rules (set_id, include, type, operator, extensions, size, "
                     "start_date, end_date, and_op_group) VALUES (" +
                         id + "," + rule + ");");
            }
        }
        sqlite3_close(conf);
    }

    // conf.dat's file-system selection (state, folder) and its exclusions.
    static void writeConf(const std::vector<std::pair<int, std::string>>& selection,
                          const std::vector<std::string>& exclusions = {}) {
        // Replaces the selection and the exclusions and leaves any set tables alone. Calling it
        // without exclusions therefore also removes those of an earlier call.
        fs::create_directories(serviceConfigDir());
        sqlite3* conf = nullptr;
        ASSERT_EQ(sqlite3_open((serviceConfigDir() / "conf.dat").c_str(), &conf), SQLITE_OK);
        exec(conf,
             "DROP TABLE IF EXISTS filesystem; DROP TABLE IF EXISTS exclusions;"
             "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
             "CREATE TABLE exclusions (file TEXT NOT NULL);");
        for (const auto& [state, folder] : selection) {
            exec(conf,
                 "INSERT INTO filesystem VALUES (" + std::to_string(state) + ",'" + folder + "');");
        }
        for (const auto& file : exclusions) {
            exec(conf, "INSERT INTO exclusions VALUES ('" + file + "');");
        }
        sqlite3_close(conf);
    }

    // Overlay kind `kind`'s class id, read from the bundle beside the module as its
    // installer reads it ("blob 1300N" and 16 bytes: Data1..Data3 little-endian, Data4).
    static CLSID brandClsid(int kind) {
        std::ifstream bundle(fs::path(SHELL_MODULE_PATH).parent_path() / "oem.dat");
        // The trailing space makes the number match as a whole, so the line of a longer number
        // beginning with the same digits is not taken.
        const std::string wanted = "blob " + std::to_string(13000 + kind) + " ";
        CLSID id = {};
        for (std::string line; std::getline(bundle, line);) {
            if (line.compare(0, wanted.size(), wanted) != 0) {
                continue;
            }
            std::istringstream hex(line.substr(wanted.size()));
            // Unsigned elements keep the shift of the fourth byte by 24 bits clear of a sign bit.
            // The bytes 78 56 34 12 (hex) give a Data1 of 0x12345678. If no line matches, the id
            // stays zero.
            unsigned b[16];
            for (unsigned& value : b) {
                hex >> std::hex >> value;
            }
            id.Data1 = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
            id.Data2 = static_cast<WORD>(b[4] | b[5] << 8);
            id.Data3 = static_cast<WORD>(b[6] | b[7] << 8);
            for (int i = 0; i < 8; ++i) {
                id.Data4[i] = static_cast<BYTE>(b[8 + i]);
            }
        }
        return id;
    }

    // The overlay object of each kind, through the class factory of its branded identifier.
    static std::vector<IShellIconOverlayIdentifier*> overlays() {
        // The objects come back in kind order, so an index into the result is the kind. Each
        // carries one reference, which the caller gives back through release(). If a factory is
        // missing the result is empty, which is why callers assert a size of 3 before they use it.
        std::vector<IShellIconOverlayIdentifier*> objects;
        for (int kind = 0; kind < 3; ++kind) {
            IClassFactory* factory = nullptr;
            EXPECT_EQ(s_getClassObject(brandClsid(kind), IID_IClassFactory,
                                       reinterpret_cast<void**>(&factory)),
                      S_OK);
            if (factory == nullptr) {
                return {};
            }
            IShellIconOverlayIdentifier* overlay = nullptr;
            EXPECT_EQ(factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier,
                                              reinterpret_cast<void**>(&overlay)),
                      S_OK);
            // The overlay does not need its factory any more; it holds the module by itself.
            factory->Release();
            objects.push_back(overlay);
        }
        return objects;
    }
    static void release(std::vector<IShellIconOverlayIdentifier*>& objects) {
        for (auto* object : objects) {
            object->Release();
        }
        objects.clear();
    }
    // Which kinds mark `path`, as "012" letters ("-" for a kind that does not).
    static std::string marks(const std::vector<IShellIconOverlayIdentifier*>& objects,
                             const std::string& path) {
        // The result has one character per object, so "0--" means that only the first kind marks
        // the file. Asking all three at once also shows two kinds marking the same file.
        std::string result;
        // Each byte becomes one wide character without decoding, which is right for ASCII paths
        // only.
        const std::wstring wide(path.begin(), path.end());
        for (std::size_t kind = 0; kind < objects.size(); ++kind) {
            const HRESULT hr = objects[kind]->IsMemberOf(wide.c_str(), 0);
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
            result += hr == S_OK ? static_cast<char>('0' + kind) : '-';
        }
        return result;
    }

    // Static because the test framework builds a new fixture object for each test, while the
    // module and its root are set up once for the suite.
    static testing_support::TempDir* s_root;
    static void* s_module;
    static DllGetClassObjectFunction s_getClassObject;
    static DllCanUnloadNowFunction s_canUnloadNow;
    static DllRegisterServerFunction s_register;
};

testing_support::TempDir* ShellModuleHost::s_root = nullptr;
void* ShellModuleHost::s_module = nullptr;
DllGetClassObjectFunction ShellModuleHost::s_getClassObject = nullptr;
DllCanUnloadNowFunction ShellModuleHost::s_canUnloadNow = nullptr;
DllRegisterServerFunction ShellModuleHost::s_register = nullptr;

// Must stay the first test of this fixture: the checks at its end need a root in which no earlier
// test has written a store.
TEST_F(ShellModuleHost, LoadsNoToolkitGuiAndCreatesNothing) {
    // The file manager runs another toolkit's GUI: none of ours may come with the module.
    std::ifstream maps("/proc/self/maps");
    // The process map lists every library loaded so far, including those that came in as
    // dependencies of the module.
    std::stringstream text;
    text << maps.rdbuf();
    for (const char* gui : {"libgtk", "libgdk", "libwx_gtk"}) {
        EXPECT_EQ(text.str().find(gui), std::string::npos) << gui << " loaded";
    }
    // Registration is open to a host in full mode as well, since it only requires a mode of at
    // least registration.
    EXPECT_EQ(s_register(), S_OK);

    // Asking about files while no store exists answers "no mark" and creates no store.
    auto objects = overlays();
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(marks(objects, (s_root->path() / "a").string()), "---");
    release(objects);
    EXPECT_FALSE(fs::exists(dataDir() / "manifest.dat"));
    EXPECT_FALSE(fs::exists(dataDir() / "changes.dat"));
}

// Follows the module's holder through the life of a factory and an object: the module can unload
// before, cannot while either is alive, and can again after the last release.
TEST_F(ShellModuleHost, ClassObjectsAndTheModuleHolder) {
    EXPECT_EQ(s_canUnloadNow(), S_OK);
    // Starts as a non-null value to prove that a failed request clears the caller's pointer
    // instead of leaving it untouched.
    void* object = reinterpret_cast<void*>(1);
    const CLSID zero = {};
    EXPECT_EQ(s_getClassObject(zero, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    CLSID unknown = brandClsid(0);
    // Flipping the low 16 bits gives an id that differs from the brand's own in one field only.
    unknown.Data1 ^= 0xFFFF;
    EXPECT_EQ(s_getClassObject(unknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);

    // An interface the factory lacks leaves nothing alive.
    EXPECT_EQ(s_getClassObject(brandClsid(1), IID_IShellIconOverlayIdentifier, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(s_canUnloadNow(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(s_getClassObject(brandClsid(2), IID_IUnknown, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(s_canUnloadNow(), S_FALSE);
    IUnknown* outer = factory;
    // Any outer object is refused, whatever interface is asked for. The factory serves as the
    // outer one here merely because it is at hand.
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    // The object is created and then lacks the interface; the pointer must come back null, and the
    // final unload check would show an object left behind.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    IShellIconOverlayIdentifier* overlay = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier,
                                      reinterpret_cast<void**>(&overlay)),
              S_OK);
    factory->Release();
    EXPECT_EQ(s_canUnloadNow(), S_FALSE);  // the object keeps the holder
    int priority = 0;
    EXPECT_EQ(overlay->GetPriority(&priority), S_OK);
    EXPECT_EQ(priority, 99);
    wchar_t icon[260];
    int index = 0;
    DWORD flags = 0;
    EXPECT_EQ(overlay->GetOverlayInfo(icon, 260, &index, &flags), S_OK);
    EXPECT_EQ(index, -2025);
    EXPECT_EQ(flags, ISIOI_ICONFILE | ISIOI_ICONINDEX);
    // A count of 0 shows that the calls in between kept no reference on the overlay.
    EXPECT_EQ(overlay->Release(), 0u);
    EXPECT_EQ(s_canUnloadNow(), S_OK);
}

// The namespace class through the module's exports: a root folder over the service's
// manifest copy, holding the module while it lives.
TEST_F(ShellModuleHost, NamespaceFolderThroughItsClassFactory) {
    // The manifest is written by hand because the namespace folder reads sizes, times and
    // attributes, columns that writeManifest does not create.
    sqlite3* db = openStore("manifest.dat");
    // The copy with WHERE 0 takes over the column layout of patches without any rows. The single
    // version has a time of 100 and a size of 12, the values the end of the test relies on.
    exec(db,
         "DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS patches;"
         "DROP TABLE IF EXISTS deleted_patches;"
         "CREATE TABLE files (filename TEXT NOT NULL UNIQUE, checksum INTEGER);"
         "CREATE TABLE patches (file_id INTEGER, backuptime INTEGER, mtime INTEGER, ctime "
         "INTEGER, filesize INTEGER, compressedsize INTEGER, hash BLOB, patchsize INTEGER, "
         "attribs INTEGER);"
         "CREATE TABLE deleted_patches AS SELECT * FROM patches WHERE 0;"
         "INSERT INTO files (filename) VALUES ('/home/ann/a.txt');"
         "INSERT INTO patches VALUES (1, 100, 99, 98, 12, 0, x'00', 0, 32);");
    sqlite3_close(db);

    IClassFactory* factory = nullptr;
    // Kind 3 is the namespace class, whose id follows those of the three overlay kinds in the
    // bundle.
    ASSERT_EQ(
        s_getClassObject(brandClsid(3), IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    IShellFolder2* folder = nullptr;
    void* aggregated = nullptr;
    EXPECT_EQ(factory->CreateInstance(factory, IID_IShellFolder2, &aggregated),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IShellFolder2, reinterpret_cast<void**>(&folder)),
        S_OK);
    factory->Release();
    // The factory is gone by now, so it is the folder alone that keeps the module from unloading.
    EXPECT_EQ(s_canUnloadNow(), S_FALSE);
    IPersistFolder2* persist = nullptr;
    ASSERT_EQ(folder->QueryInterface(IID_IPersistFolder2, reinterpret_cast<void**>(&persist)),
              S_OK);
    CLSID id = {};
    EXPECT_EQ(persist->GetClassID(&id), S_OK);
    EXPECT_TRUE(IsEqualGUID(id, brandClsid(3)));
    ITEMIDLIST* none = nullptr;
    EXPECT_EQ(persist->GetCurFolder(&none), E_FAIL) << "the root knows no place before Initialize";
    persist->Release();

    // The file's path parses to items that bind to its versions.
    ITEMIDLIST* items = nullptr;
    ASSERT_EQ(
        folder->ParseDisplayName(nullptr, nullptr, u"/home/ann/a.txt", nullptr, &items, nullptr),
        S_OK);
    IShellFolder2* file = nullptr;
    // Binding to a file's items gives a folder too: its children are the versions of that file.
    ASSERT_EQ(
        folder->BindToObject(items, nullptr, IID_IShellFolder2, reinterpret_cast<void**>(&file)),
        S_OK);
    // The caller owns the parsed list and may free it once the folder is bound; the file's folder
    // goes on working without it.
    ILFree(items);
    IEnumIDList* versions = nullptr;
    ASSERT_EQ(file->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &versions), S_OK);
    ITEMIDLIST* got[4] = {};
    // Starts at 9, which neither call below answers, so each check proves that Next wrote the
    // count.
    ULONG fetched = 9;
    // Four items are asked for and one exists: this enumerator still answers S_OK with a count of
    // 1, and S_FALSE comes only when nothing is left. A caller must go by the count, not by the
    // result alone.
    EXPECT_EQ(versions->Next(4, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(versions->Next(4, got + 1, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    SHELLDETAILS size;
    // Column 2 is the size, and the row's 12 becomes the text "12 bytes". The string was allocated
    // for the caller, who frees it.
    ASSERT_EQ(file->GetDetailsOf(got[0], 2, &size), S_OK);
    EXPECT_EQ(std::u16string(size.str.pOleStr), u"12 bytes");
    CoTaskMemFree(size.str.pOleStr);
    ILFree(got[0]);
    versions->Release();
    file->Release();
    // The folder goes last, after the persist interface, the enumerator and the file's folder, so
    // a count of 0 proves that none of them kept a reference on it.
    EXPECT_EQ(folder->Release(), 0u);
    EXPECT_EQ(s_canUnloadNow(), S_OK);
}

// Takes one set of objects through the whole life of the stores: marks by file state, several
// threads at once, changes to the selection, the manifest and the change log, and a switch to
// another manifest copy. The steps build on each other, so their order cannot be changed freely.
TEST_F(ShellModuleHost, OverlayMarksByFileState) {
    const fs::path tree = s_root->path() / "tree";
    fs::create_directories(tree);
    auto file = [&](const char* name) { return (tree / name).string(); };
    struct Case {
        std::string path;
        bool backedUp;
        std::vector<std::pair<int, int>> ops;  // (time, type); -1 type: none recorded
        const char* marks;
    };
    // The last operation decides: type 0 followed by 3 leaves the file backed up, and 3 followed
    // by 0 marks it changed. Types 0, 1, 5 and an unrecorded one count as a change. A file without
    // a backup never shows as changed, so "new" has no mark in spite of its operation.
    const std::vector<Case> cases = {
        {file("unchanged"), true, {}, "0--"},
        {file("rewritten"), true, {{5, 0}}, "-1-"},
        {file("created"), true, {{5, 1}}, "-1-"},
        {file("renamed-to"), true, {{5, 5}}, "-1-"},
        {file("untyped"), true, {{5, -1}}, "-1-"},
        {file("ranges"), true, {{5, 3}}, "0--"},
        {file("rewritten-then-ranges"), true, {{5, 0}, {6, 3}}, "0--"},
        {file("ranges-then-rewritten"), true, {{5, 3}, {6, 0}}, "-1-"},
        {file("new"), false, {{5, 0}}, "---"},
        {file("deleted-only"), false, {}, "---"},
        // Waiting for a first backup: selected by its own entry or a recursive folder above.
        {file("selected"), false, {{5, 0}}, "--2"},
        {file("selected-backed-up"), true, {}, "0--"},
        {file("sel/inside"), false, {}, "--2"},
        {file("sel/deeper/inside"), false, {}, "--2"},
        {file("sel/excluded"), false, {}, "---"},
        {file("sel/own-entry-off"), false, {}, "---"},
        {file("sel/flat/inside"), false, {}, "---"},
        {file("legacy"), false, {}, "--2"},
        {file("sel/deeper"), false, {}, "---"},  // a folder never waits
        {file("elsewhere"), false, {}, "---"},
    };
    fs::create_directories(tree / "sel" / "deeper");
    fs::create_directories(tree / "sel" / "flat");
    // State 32 or 7 selects a file by its own entry, and 288 on "sel" reaches files at any depth
    // below it. A nearer entry wins: 0 switches one file off, and 16 on "sel/flat" keeps the files
    // in that folder from waiting. The exclusion wins over the folder above it in the same way.
    writeConf({{32, file("selected")},
               {32, file("selected-backed-up")},
               {288, file("sel")},
               {0, file("sel/own-entry-off")},
               {16, file("sel/flat")},
               {7, file("legacy")}},
              {file("sel/excluded")});
    std::vector<std::string> backedUp;
    std::vector<Ops> changes;
    for (const Case& c : cases) {
        // One case names an existing folder, which cannot be opened as a file for writing.
        if (!fs::is_directory(c.path)) {
            std::ofstream(c.path) << "x";
        }
        if (c.backedUp) {
            backedUp.push_back(c.path);
        }
        if (!c.ops.empty()) {
            changes.push_back({c.path, c.ops});
        }
    }
    writeManifest(backedUp, {file("deleted-only")});
    writeChanges(changes);

    auto objects = overlays();
    ASSERT_EQ(objects.size(), 3u);
    // Several host threads ask at once, each through its own handles.
    std::vector<std::string> seen(4 * cases.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                seen[t * cases.size() + i] = marks(objects, cases[i].path);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The results are compared after the join, on one thread, so that a failure can name both the
    // path and the thread.
    for (int t = 0; t < 4; ++t) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(seen[t * cases.size() + i], cases[i].marks)
                << cases[i].path << " on thread " << t;
        }
    }
    // Only absolute paths can be found in the stores; any other name gets no mark and no error.
    EXPECT_EQ(marks(objects, "relative/name"), "---");

    // A change to the selection shows once the process's copy is loaded again, shortly after
    // the configuration folder went quiet; a failure after a minute.
    EXPECT_EQ(marks(objects, file("elsewhere")), "---");
    // Replaces the selection as a whole: "elsewhere" comes in, and "selected" drops out.
    writeConf({{32, file("elsewhere")}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The copy of the selection is reloaded on its own time, so the test has to ask repeatedly.
    // The check after the loop turns a timeout into a failure.
    while (marks(objects, file("elsewhere")) != "--2" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(marks(objects, file("elsewhere")), "--2");
    EXPECT_EQ(marks(objects, file("selected")), "---");

    // A thread's handles answer from what the service wrote last: the same path asked again
    // is read again, not answered from the three kinds' shared reads before.
    EXPECT_EQ(marks(objects, file("unchanged")), "0--");  // this thread's handles open
    // "new" now has a backup and still has its type 0 operation in the change log, hence changed
    // and not merely backed up. "unchanged" has left the manifest and is not selected, so it loses
    // its mark.
    writeManifest({file("new")});
    EXPECT_EQ(marks(objects, file("unchanged")), "---");
    EXPECT_EQ(marks(objects, file("new")), "-1-");
    writeManifest({file("unchanged")});
    EXPECT_EQ(marks(objects, file("new")), "---");
    // Answers kept from earlier questions go once the change log is written too.
    EXPECT_EQ(marks(objects, file("unchanged")), "0--");
    // Asked a second time so that an answer is there to be kept before the change log is
    // rewritten; the next check must not return it.
    EXPECT_EQ(marks(objects, file("unchanged")), "0--");
    std::vector<Ops> edited = changes;
    // Only this operation is added to the earlier log, so the mark can change for no other reason.
    edited.push_back({file("unchanged"), {{7, 0}}});
    writeChanges(edited);
    EXPECT_EQ(marks(objects, file("unchanged")), "-1-");
    writeChanges(changes);
    EXPECT_EQ(marks(objects, file("unchanged")), "0--");
    // The last release drops every thread's handles; the next object opens new ones.
    release(objects);
    EXPECT_EQ(s_canUnloadNow(), S_OK);
    // The module has no objects at this point, so the new ones have to read this manifest and
    // cannot answer from what earlier ones had open.
    writeManifest({file("new")});
    objects = overlays();
    EXPECT_EQ(marks(objects, file("new")), "-1-");
    EXPECT_EQ(marks(objects, file("unchanged")), "---");
    release(objects);

    // After an import the service reads the copy "manifestnumber" names; so do new handles.
    fs::rename(dataDir() / "manifest.dat", dataDir() / "manifest.dat.2");
    writeManifest({file("unchanged")});
    StateSettings::Init();
    ASSERT_TRUE(StateSettings::SetManifestNumber(2));
    objects = overlays();
    EXPECT_EQ(marks(objects, file("new")), "-1-");
    EXPECT_EQ(marks(objects, file("unchanged")), "---");
    release(objects);
    // A thread that keeps its handles follows the setting too, within a second.
    objects = overlays();
    EXPECT_EQ(marks(objects, file("new")), "-1-");
    // The number 0 stands for plain manifest.dat. Leaving it at 0 also matters to the tests after
    // this one, which write that file.
    ASSERT_TRUE(StateSettings::SetManifestNumber(0));
    const auto followed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (marks(objects, file("unchanged")) != "0--" &&
           std::chrono::steady_clock::now() < followed) {
        std::this_thread::yield();
    }
    EXPECT_EQ(marks(objects, file("unchanged")), "0--");
    EXPECT_EQ(marks(objects, file("new")), "---");
    release(objects);
}

// Waiting for a first backup is what the backup would take: the selected sets' folders and
// rules (an excluding set winning, over the file-system selection too), never a default
// exclusion (the service's own folders, the
// temporary folder), whether the file-system selection or a set names it.
TEST_F(ShellModuleHost, WaitingMarksFollowTheSetsAndTheDefaultExclusions) {
    // The test's own tree lies outside the default exclusions. Just two cases are placed inside
    // them: one file in the service's data folder and one in the temporary folder.
    const fs::path tree = s_root->path() / "sets";
    const fs::path own = serviceDataDir() / "own";
    const char* saved = getenv("TMPDIR");
    // Unset for the creation of one folder only, so that it lands where a default exclusion
    // applies; any later folder must go back to the tests' own place.
    ASSERT_EQ(unsetenv("TMPDIR"), 0);
    const testing_support::TempDir inTmp;  // in the real temporary folder
    ASSERT_EQ(setenv("TMPDIR", saved, 1), 0);
    auto file = [&](const std::string& name) { return (tree / name).string(); };
    for (const char* name :
         {"docs/a.doc", "docs/a.txt", "docs/private/b.doc", "docs/private/listed",
          "docs/skipped/c.doc", "other/d.doc", "dated/new.txt", "old/new.txt", "listed"}) {
        fs::create_directories(fs::path(file(name)).parent_path());
        std::ofstream(file(name)) << "x";
    }
    fs::create_directories(own);
    std::ofstream(own / "file") << "x";
    std::ofstream(inTmp.path() / "file") << "x";
    // With both stores empty, nothing can be backed up or changed, so the third letter alone
    // carries the result.
    writeManifest({});
    writeChanges({});
    // Comes before writeSets, which needs the configuration folder to exist.
    writeConf({{32, file("listed")},
               {32, file("docs/private/listed")},
               {32, (own / "file").string()},
               {32, (inTmp.path() / "file").string()}});
    // Both date sets look at files that this test has just written, so their times are later than
    // 2000: the rule with a start after 2000 takes its file, and the one before 2000 leaves its
    // own out. "docs/a.txt" lies in a selected folder but fails the extension rule.
    writeSets({
        // Documents: ".doc" files of docs/, not its "skipped" folder.
        {true,
         false,
         {{true, file("docs")}, {false, file("docs/skipped")}},
         {"1,0,0,'\"doc\"',NULL,NULL,NULL,0"}},
        // Private: excluding what it holds.
        {true, true, {{true, file("docs/private")}}, {}},
        // Not selected.
        {false, false, {{true, file("other")}}, {}},
        // Modified after 2000, and before 2000: local times as stored.
        {true, false, {{true, file("dated")}}, {"1,2,2,NULL,NULL,'2000-01-01 00:00:00',NULL,0"}},
        {true, false, {{true, file("old")}}, {"1,2,1,NULL,NULL,'2000-01-01 00:00:00',NULL,0"}},
        // Its folder is the service's own.
        {true, false, {{true, own.string()}}, {}},
    });
    struct Case {
        std::string path;
        const char* marks;
    };
    const Case cases[] = {
        {file("docs/a.doc"), "--2"},
        {file("docs/a.txt"), "---"},
        {file("docs/private/b.doc"), "---"},
        {file("docs/private/listed"),
         "---"},  // the excluding set wins over the selection {file("docs/skipped/c.doc"), "---"},
        {file("other/d.doc"), "---"},
        {file("dated/new.txt"), "--2"},
        {file("old/new.txt"), "---"},
        {file("listed"), "--2"},
        {(own / "file").string(), "---"},
        {(inTmp.path() / "file").string(), "---"},
    };
    auto objects = overlays();
    ASSERT_EQ(objects.size(), 3u);
    for (const Case& c : cases) {
        EXPECT_EQ(marks(objects, c.path), c.marks) << c.path;
    }
    release(objects);
    // Leaves no sets behind, so that later tests depend on the file-system selection alone.
    writeSets({});
}

using PathList = PathDataObject;

// The menu as text: "|" a separator, "text@offset" a command.
std::string menuText(HMENU menu, UINT firstId) {
    // Ids are written relative to the first id offered: 105 with a first id of 100 reads "@5". A
    // negative id marks a separator.
    std::string text;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        const int id = GetMenuItemIdAt(menu, i);
        if (id < 0) {
            text += "|";
        } else {
            text += wxString(GetMenuItemTextAt(menu, i)).utf8_string() + "@" +
                    std::to_string(id - static_cast<int>(firstId));
        }
    }
    return text;
}

// Compares the menu for each selection as text. Restore depends on whether something in the
// selection has a backup, and add on whether something in it is not yet selected for backup.
TEST_F(ShellModuleHost, ContextMenuBySelection) {
    const fs::path tree = s_root->path() / "menu";
    fs::create_directories(tree / "docs");
    fs::create_directories(tree / "fresh");
    for (const char* name : {"docs/a", "b", "c"}) {
        std::ofstream(tree / name) << "x";
    }
    auto path = [&](const char* name) { return (tree / name).string(); };
    // "docs" is backed up through the file inside it but not selected; "b" is both; "c" is
    // selected and has no backup; "fresh" has neither a backup nor a state that counts as
    // selected.
    writeManifest({path("docs/a"), path("b")});
    writeConf({{288, path("c")}, {32, path("b")}, {16, path("fresh")}});

    const std::string restoreOne = "Restore previous versions";
    const std::string add = "Add to Brelloc Backup@5";
    struct Case {
        std::vector<const char*> items;
        std::string menu;
        HRESULT used;
        std::string restoreHelp;  // empty: no restore command
    };
    // The result is the highest command offset plus one, not the number of commands: add has
    // offset 5, so a menu holding it uses 6, and restore alone uses 1. For "c" there is no
    // command, so 0 is used and only the two separators appear.
    const Case cases[] = {
        {{"docs"},
         "|Open@0" + add + "|",
         6,
         "Restore previous versions of the folder docs from Brelloc Backup"},
        {{"b"}, "|" + restoreOne + "@0|", 1, restoreOne},
        {{"c"}, "||", 0, ""},
        {{"fresh"}, "|" + add + "|", 6, ""},
        {{"b", "c"},
         "|" + restoreOne + "@0|",
         1,
         "Restore previous versions of the selected files"},
        {{"docs", "c"},
         "|" + restoreOne + "@0" + add + "|",
         6,
         "Restore previous versions of the selected items"},
    };
    IShellExtInit* init = nullptr;
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        s_getClassObject(brandClsid(0), IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)),
              S_OK);
    factory->Release();
    IContextMenu* menu = nullptr;
    // Both pointers belong to one object: the selection goes in through init and comes out through
    // menu. Each holds its own reference, so each is released at the end.
    ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
    for (const Case& c : cases) {
        std::vector<std::wstring> items;
        std::string trace;
        for (const char* item : c.items) {
            items.push_back(wxString::FromUTF8(path(item)).ToStdWstring());
            trace += std::string(item) + " ";
        }
        SCOPED_TRACE(trace);
        PathList list(items);
        // The same object is initialised again for every case, and each call replaces the
        // selection before it.
        ASSERT_EQ(init->Initialize(nullptr, &list, nullptr), S_OK);
        HMENU popup = CreatePopupMenu();
        EXPECT_EQ(menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL), c.used);
        EXPECT_EQ(menuText(popup, 100), c.menu);
        // A second handler of the module on the same menu adds nothing.
        EXPECT_EQ(menu->QueryContextMenu(popup, 0, 300, 400, CMF_NORMAL), S_OK);
        EXPECT_EQ(menuText(popup, 100), c.menu);
        DestroyMenu(popup);
        if (!c.restoreHelp.empty()) {
            wchar_t help[200];
            // The buffer travels as char* because the interface has one parameter for narrow and
            // wide text; the size counts characters, not bytes.
            EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTW, nullptr,
                                             reinterpret_cast<char*>(help), 200),
                      S_OK);
            EXPECT_EQ(wxString(help).utf8_string(), c.restoreHelp);
        }
    }

    // No local item: nothing to offer.
    PathList none({L"relative/name"});
    EXPECT_EQ(init->Initialize(nullptr, &none, nullptr), E_FAIL);
    HMENU popup = CreatePopupMenu();
    EXPECT_EQ(menu->QueryContextMenu(popup, 0, 1, 10, CMF_DEFAULTONLY), S_OK);
    EXPECT_EQ(GetMenuItemCount(popup), 0);
    DestroyMenu(popup);

    // Verbs and help texts, cut to the caller's buffer.
    wchar_t wide[40];
    // Verbs belong to the command offsets and not to a selection, so they are answered even after
    // the refused Initialize above.
    EXPECT_EQ(menu->GetCommandString(5, GCS_VERBW, nullptr, reinterpret_cast<char*>(wide), 40),
              S_OK);
    EXPECT_EQ(std::wstring(wide), L"brellocaddtoconfig");
    char narrow[8];
    // Eight places hold seven letters and the terminator, so the verb brellocrestore is cut to
    // "brelloc" and the result reports the cut.
    EXPECT_EQ(menu->GetCommandString(0, GCS_VERBA, nullptr, narrow, 8),
              STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(narrow, "brelloc");
    EXPECT_EQ(menu->GetCommandString(0, GCS_VERBA, nullptr, narrow, 0), E_INVALIDARG);
    // The offsets have gaps: 0 and 5 are commands and 3 is none. A validation question answers
    // that with S_FALSE, while a request for the text of 3 is an invalid argument.
    EXPECT_EQ(menu->GetCommandString(5, GCS_VALIDATEW, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(menu->GetCommandString(3, GCS_VALIDATEW, nullptr, nullptr, 0), S_FALSE);
    EXPECT_EQ(menu->GetCommandString(3, GCS_VERBW, nullptr, narrow, 8), E_INVALIDARG);

    CMINVOKECOMMANDINFO invoke;
    // Commands are accepted by offset only. A verb given by name is refused, even though it is the
    // very name of the restore command.
    invoke.lpVerb = "brellocrestore";
    EXPECT_EQ(menu->InvokeCommand(&invoke), E_INVALIDARG);
    invoke.lpVerb = MAKEINTRESOURCEA(7);
    EXPECT_EQ(menu->InvokeCommand(&invoke), E_INVALIDARG);
    menu->Release();
    init->Release();
    EXPECT_EQ(s_canUnloadNow(), S_OK);
}

// Sets one option at a time and checks both features each time, so that an option which switched
// off the wrong one, or both, would be noticed.
TEST_F(ShellModuleHost, OptionsTurnMarksAndMenuOff) {
    const fs::path tree = s_root->path() / "options";
    fs::create_directories(tree);
    const std::string file = (tree / "kept").string();
    std::ofstream(file) << "x";
    writeManifest({file});
    OptionsSettings::Init();
    for (const char* option : {"disableshelliconoverlays2", "disableshellcontextmenu"}) {
        SCOPED_TRACE(option);
        ASSERT_TRUE(SettingsAccess::SetBool(OptionsSettings::Section(), option, true));
        auto objects = overlays();
        ASSERT_EQ(objects.size(), 3u);
        // The checks mirror each other: the overlay option turns "0--" into "---" and leaves the
        // menu working, and the menu option makes Initialize fail and leaves the marks.
        const bool marksOff = std::string(option) == "disableshelliconoverlays2";
        EXPECT_EQ(marks(objects, file), marksOff ? "---" : "0--");
        IShellExtInit* init = nullptr;
        // The overlay object also serves the context menu, so no second object has to be created.
        ASSERT_EQ(objects[0]->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)),
                  S_OK);
        PathList list({wxString::FromUTF8(file).ToStdWstring()});
        EXPECT_EQ(init->Initialize(nullptr, &list, nullptr), marksOff ? S_OK : E_FAIL);
        init->Release();
        release(objects);
        // Removed before the next round, so that the second option is tested alone and later tests
        // get the defaults back.
        ASSERT_TRUE(SettingsAccess::DeleteValue(OptionsSettings::Section(), option));
    }
}

// The service as the module's pipe client meets it: the selection requests it answers with a
// result the test chooses, and the paths it heard; the machine administrator user check with
// the refusal the test chooses.
class SelectionService : public brelloc::pipe::PipeRequestHandlers {
public:
    void GenericRequest(const brelloc::pipe::PipeMessage& message,
                        const brelloc::pipe::PipeRequestContext& context) override {
        if (message.id == brelloc::pipe::PipeMessageId::QM_CHECK_MAU) {
            context.ReplyResult(message.id, notMau ? brelloc::pipe::kRequestRefused : 0);
            return;
        }
        // Other messages are left without an answer; the tests wait for these two kinds only.
        if (message.id != brelloc::pipe::PipeMessageId::QM_ADD_TO_SELECTION) {
            return;
        }
        // Requests arrive on the server's thread while the test reads the list on its own, so both
        // sides take this lock.
        std::lock_guard<std::mutex> hold(m_lock);
        heard.push_back(message.text.utf8_string());
        context.ReplyResult(message.id, result);
    }
    std::vector<std::string> Heard() {
        // Returns a copy made under the lock, which the caller can compare while further requests
        // arrive.
        std::lock_guard<std::mutex> hold(m_lock);
        return heard;
    }
    std::uint32_t result = 0;
    // Atomic because the test changes it while the server's thread may be answering a check.
    std::atomic<bool> notMau{true};

private:
    std::mutex m_lock;
    std::vector<std::string> heard;
};

// Plays both ends of the module's pipe. It runs a command without a service, then starts one in
// this process and follows broadcasts, the add command, the restore permission and finally the
// start of the configuration program.
TEST_F(ShellModuleHost, CommandsReachTheServiceAndTheConfigurationProgram) {
    const fs::path tree = s_root->path() / "commands";
    fs::create_directories(tree / "docs");
    std::ofstream(tree / "a") << "x";
    writeManifest({(tree / "a").string()});
    writeConf({});

    auto objects = overlays();  // the module serves: its pipe thread runs
    ASSERT_EQ(objects.size(), 3u);
    IShellExtInit* init = nullptr;
    ASSERT_EQ(objects[0]->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    IContextMenu* menu = nullptr;
    ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
    PathList list({wxString::FromUTF8((tree / "docs").string()).ToStdWstring(),
                   wxString::FromUTF8((tree / "a").string()).ToStdWstring()});
    ASSERT_EQ(init->Initialize(nullptr, &list, nullptr), S_OK);
    CMINVOKECOMMANDINFO add;
    add.lpVerb = MAKEINTRESOURCEA(ShellExt::kAddCommand);
    EXPECT_EQ(menu->InvokeCommand(&add), E_FAIL) << "no service: nothing is pretended";

    // Every message reaches the registered callbacks in the order of their ids.
    std::mutex lock;
    std::condition_variable heard;
    std::vector<int> calls;
    // Builds a callback that notes its own number for QM_SCAN and ignores other messages. It
    // refers to the lock and the list of this test, so it must be unregistered before they go out
    // of scope.
    auto record = [&](int which) {
        return [&, which](const brelloc::pipe::PipeMessageBase& message) {
            if (message.MessageId() ==
                brelloc::pipe::toU32(brelloc::pipe::PipeMessageId::QM_SCAN)) {
                std::lock_guard<std::mutex> hold(lock);
                calls.push_back(which);
                heard.notify_all();
            }
        };
    };
    // A static build gives the module a copy of this library of its own, whose pipe thread the
    // calls below cannot see: this copy then serves through a connection of its own.
    const int probe = RegisterPipeCallback([](const brelloc::pipe::PipeMessageBase&) {});
    // Registration answers -1 in a copy of the library whose pipe thread is not running, and that
    // is how the two builds are told apart.
    const bool ownCopy = probe < 0;
    if (ownCopy) {
        StartServiceConnection();
    }
    UnregisterPipeCallback(probe);
    const int first = RegisterPipeCallback(record(1));
    const int second = RegisterPipeCallback(record(2));
    const int gone = RegisterPipeCallback(record(3));
    ASSERT_GE(first, 0);
    // Ids are given out in ascending order, and the order of the calls checked below rests on
    // that.
    EXPECT_EQ(second, first + 1);
    UnregisterPipeCallback(gone);
    UnregisterPipeCallback(-1);

    auto service = std::make_shared<SelectionService>();
    brelloc::pipe::PipeServerThread server(brelloc::pipe::ServicePipeName(), service);
    server.Run();
    // Connections are only expected once the server listens; waiting here keeps the start of the
    // server out of the time limit below.
    ASSERT_TRUE(server.Manager().WaitReady());
    const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ServiceConnected() && std::chrono::steady_clock::now() < connectBy) {
        std::unique_lock<std::mutex> hold(lock);  // the client retries every 250 ms
        // Nothing signals the connection itself, so this serves as a pause of at most 50 ms
        // between two looks.
        heard.wait_for(hold, std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ServiceConnected()) << "the module never reached the service";
    {
        // The client may call itself connected before the server counts it among those a
        // broadcast reaches: the broadcast goes again until heard.
        std::unique_lock<std::mutex> hold(lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (calls.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            // The callbacks take the same lock on the pipe thread. It is given up for the push and
            // again inside the wait, and held whenever the list is read.
            hold.unlock();
            server.BroadcastQueue().Push(
                brelloc::pipe::PipeMessage(brelloc::pipe::PipeMessageId::QM_SCAN));
            hold.lock();
            heard.wait_for(hold, std::chrono::milliseconds(250), [&] { return calls.size() >= 2; });
        }
        EXPECT_GE(calls.size(), 2u) << "no broadcast reached the callbacks";
        if (calls.size() >= 2) {
            // Repeated broadcasts may have added more calls by now, so only the first two are
            // compared: callback 1 and then callback 2.
            EXPECT_EQ(std::vector<int>(calls.begin(), calls.begin() + 2), (std::vector<int>{1, 2}));
        }
    }
    UnregisterPipeCallback(first);
    UnregisterPipeCallback(second);

    // "Add to backup": one request a path, the folder's with its '/', all of them answered.
    EXPECT_EQ(menu->InvokeCommand(&add), S_OK);
    // The earlier attempt ran before the server existed and left no trace here, so exactly these
    // two requests are expected, in the order of the selection.
    EXPECT_EQ(service->Heard(),
              (std::vector<std::string>{(tree / "docs").string() + "/", (tree / "a").string()}));
    service->result = 5;  // refused: the user may not read it
    EXPECT_EQ(menu->InvokeCommand(&add), E_FAIL);

    // Under directory sign-on the restore is offered as the service answers for this user: it
    // is asked at the connection and again at each menu (no wait on the file manager's thread),
    // so the menu follows a changed answer at the latest one menu later.
    PathList backedUp({wxString::FromUTF8((tree / "a").string()).ToStdWstring()});
    // The selection becomes a single file that has a backup, so only the user check can take the
    // restore command away.
    ASSERT_EQ(init->Initialize(nullptr, &backedUp, nullptr), S_OK);
    const auto offersRestore = [&] {
        HMENU popup = CreatePopupMenu();
        menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL);
        // Restore is the command with offset 0, so "@0" in the text stands for it whatever its
        // label says.
        const bool offered = menuText(popup, 100).find("@0") != std::string::npos;
        DestroyMenu(popup);
        return offered;
    };
    // Each look builds a menu and thereby asks the service again, so the loop itself drives the
    // change it waits for. The last call decides the result, also after a timeout.
    const auto menuBecomes = [&](bool offered) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (offersRestore() != offered && std::chrono::steady_clock::now() < deadline) {
            std::unique_lock<std::mutex> hold(lock);  // the answer comes on the pipe thread
            heard.wait_for(hold, std::chrono::milliseconds(20));
        }
        return offersRestore() == offered;
    };
    // The service would refuse at this moment, since notMau starts as true, and the command is
    // still offered: without an account type the answer plays no part.
    EXPECT_TRUE(offersRestore()) << "not a directory account: the service is not asked";
    StateSettings::Init();
    ASSERT_TRUE(StateSettings::SetAuthType("ldap"));
    EXPECT_TRUE(menuBecomes(false)) << "another user than the machine administrator user";
    // Nor the listing of sets, which names every set's files.
    const auto store = NamespaceStore::Open(dataDir() / "manifest.dat");
    ASSERT_NE(store, nullptr);
    const SimpleMapFetch fetch;
    EXPECT_EQ(GetSimpleMap(*store, -1, &fetch).outcome, SimpleMapOutcome::refused);
    service->notMau = false;
    EXPECT_TRUE(menuBecomes(true)) << "the machine administrator user";
    // Back to no directory sign-on, so that the restore command below is not held back by the user
    // check.
    ASSERT_TRUE(StateSettings::SetAuthType(""));

    // "Restore previous versions": the configuration program beside the module, at the item.
    const fs::path module(SHELL_MODULE_PATH);
    const std::string moduleName = module.filename().string();
    // Composes the name in the same way as CompanionProgram: everything before "shell" in the
    // module's file name, followed by "conf".
    const fs::path program =
        module.parent_path() / (moduleName.substr(0, moduleName.find("shell")) + "conf");
    const fs::path told = s_root->path() / "told";
    CMINVOKECOMMANDINFO restore;
    restore.lpVerb = MAKEINTRESOURCEA(ShellExt::kRestoreCommand);
    PathList one({wxString::FromUTF8((tree / "a").string()).ToStdWstring()});
    ASSERT_EQ(init->Initialize(nullptr, &one, nullptr), S_OK);
    // Runs only when no such program lies beside the module, so an installed one is neither
    // started nor overwritten. Its absence is used first, to check that the command then fails.
    if (!fs::exists(program)) {
        EXPECT_EQ(menu->InvokeCommand(&restore), E_FAIL);
        // The script writes its arguments to a ".part" file, each followed by "|", and renames it
        // when done. The file waited for below therefore appears only with its full contents.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$@\" > " << told.string()
                               << ".part\nmv " << told.string() << ".part " << told.string()
                               << "\n";
        fs::permissions(program, fs::perms::owner_all);
        EXPECT_EQ(menu->InvokeCommand(&restore), S_OK);
        while (!fs::exists(told)) {
            std::unique_lock<std::mutex> hold(lock);  // a detached process: no event to wait on
            heard.wait_for(hold, std::chrono::milliseconds(20));
        }
        // The script must go again: the next run would otherwise find a program here and skip this
        // whole part.
        fs::remove(program);
        std::ifstream said(told);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(said), {}),
                  "/versions|" + (tree / "a").string() + "|");
    }

    menu->Release();
    init->Release();
    release(objects);
    if (ownCopy) {
        // This copy's connection was started by hand above and no object's release ends it, so it
        // is stopped by hand too.
        StopServiceConnection();
    }
    EXPECT_FALSE(ServiceConnected()) << "the last release stops the pipe thread";
    // With the pipe thread stopped, nothing can be registered any more. The refused callback was
    // not kept, so it needs no unregistering.
    EXPECT_EQ(RegisterPipeCallback(record(4)), -1);
}

// Files' part of the extension interface: a file it shows, with the emblems an extension adds.
struct HostFileInfo {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent, and the casts in this file depend on it.
    GObject parent;
    GFile* location;
    // A pointer, because GObject hands out zeroed memory and runs no C++ constructor; the instance
    // initialiser creates the vector, and the finaliser deletes it.
    std::vector<std::string>* emblems;
};
struct HostFileInfoClass {
    GObjectClass parent;
};

void hostFileInfoFinalize(GObject* object) {
    // Releases what this type added and then hands over to the base class, which does the rest.
    // The location must have been set by then, as hostFile does right after creation.
    auto* info = reinterpret_cast<HostFileInfo*>(object);
    g_object_unref(info->location);
    delete info->emblems;
    G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(object);
}

GType hostFileInfoType() {
    // A type name can be registered only once in a process, so the first call registers it and
    // later ones return the stored type.
    static GType type = 0;
    if (type != 0) {
        return type;
    }
    static const GTypeInfo info = {
        sizeof(HostFileInfoClass),
        nullptr,
        nullptr,
        [](gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = hostFileInfoFinalize; },
        nullptr,
        nullptr,
        sizeof(HostFileInfo),
        0,
        [](GTypeInstance* instance, gpointer) {
            reinterpret_cast<HostFileInfo*>(instance)->emblems = new std::vector<std::string>;
        },
        nullptr};
    type = g_type_register_static(G_TYPE_OBJECT, "BrellocTestHostFileInfo", &info,
                                  static_cast<GTypeFlags>(0));
    static const GInterfaceInfo fileInfo = {
        [](gpointer iface, gpointer) {
            auto* f = static_cast<NautilusFileInfoInterface*>(iface);
            f->get_location = [](NautilusFileInfo* file) {
                // The caller receives a reference of its own and releases it; the file keeps the
                // one it holds.
                return G_FILE(g_object_ref(reinterpret_cast<HostFileInfo*>(file)->location));
            };
            f->add_emblem = [](NautilusFileInfo* file, const char* emblem) {
                // Emblems are only collected here, in the order the extension adds them, for the
                // test to read afterwards.
                reinterpret_cast<HostFileInfo*>(file)->emblems->push_back(emblem);
            };
            f->is_directory = [](NautilusFileInfo* file) -> gboolean {
                // Asks the file system on each call, so the answer follows what the test created
                // at that path.
                return g_file_query_file_type(reinterpret_cast<HostFileInfo*>(file)->location,
                                              G_FILE_QUERY_INFO_NONE,
                                              nullptr) == G_FILE_TYPE_DIRECTORY;
            };
            f->get_uri = [](NautilusFileInfo* file) {
                return g_file_get_uri(reinterpret_cast<HostFileInfo*>(file)->location);
            };
        },
        nullptr, nullptr};
    g_type_add_interface_static(type, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
    return type;
}

NautilusFileInfo* hostFile(const std::string& pathOrUri) {
    auto* info = static_cast<HostFileInfo*>(g_object_new(hostFileInfoType(), nullptr));
    // Text that starts with "/" is a local path, and anything else is read as a URI. The caller
    // owns the one reference on the new object.
    info->location = pathOrUri[0] == '/' ? g_file_new_for_path(pathOrUri.c_str())
                                         : g_file_new_for_uri(pathOrUri.c_str());
    return NAUTILUS_FILE_INFO(info);
}

// The type module Files gives each extension: nothing to load, the types stay.
GType hostTypeModuleType() {
    static GType type = 0;
    if (type == 0) {
        static const GTypeInfo info = {
            sizeof(GTypeModuleClass),
            nullptr,
            nullptr,
            [](gpointer klass, gpointer) {
                // g_type_module_use calls this and succeeds only when it returns TRUE.
                G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule*) -> gboolean { return TRUE; };
                G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
            },
            nullptr,
            nullptr,
            sizeof(GTypeModule),
            0,
            nullptr,
            nullptr};
        type = g_type_register_static(G_TYPE_TYPE_MODULE, "BrellocTestHostTypeModule", &info,
                                      static_cast<GTypeFlags>(0));
    }
    return type;
}

// The extension as Files loads it: its three entry points, then its providers, over stores
// the test writes; the module it loads in turn attaches on its own.
class NautilusExtensionHost : public ShellModuleHost {
protected:
    // Replaces the set-up of the base fixture: it prepares the same private root but does not load
    // the module, since the extension has to do that by itself. The store writers of the base work
    // on this root unchanged.
    static void SetUpTestSuite() {
        TreesOutsideTheTemporaryFolder();
        s_root = new testing_support::TempDir;
        ASSERT_EQ(setenv("BRELLOC_ROOT", s_root->path().c_str(), 1), 0);
    }
    static void TearDownTestSuite() {
        unsetenv("BRELLOC_ROOT");
        delete s_root;
        // The pointer is shared with the base fixture, so it is cleared along with the root it
        // named.
        s_root = nullptr;
    }
};

TEST_F(NautilusExtensionHost, EmblemsAndMenuItemsThroughTheExtensionInterface) {
    const fs::path tree = s_root->path() / "files";
    fs::create_directories(tree / "docs");
    auto file = [&](const char* name) { return (tree / name).string(); };
    for (const char* name : {"kept", "edited", "fresh", "other", "docs/a"}) {
        std::ofstream(file(name)) << "x";
    }
    // One file for each state: "kept" is backed up, "edited" is also changed since, "fresh" is
    // selected but has no backup, and "other" is in none of the stores.
    writeManifest({file("kept"), file("edited"), file("docs/a")});
    writeChanges({{file("edited"), {{5, 0}}}});
    writeConf({{32, file("fresh")}});

    void* extension = dlopen(SHELL_NAUTILUS_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(extension, nullptr) << dlerror();
    auto initialize =
        reinterpret_cast<void (*)(GTypeModule*)>(dlsym(extension, "nautilus_module_initialize"));
    auto listTypes = reinterpret_cast<void (*)(const GType**, int*)>(
        dlsym(extension, "nautilus_module_list_types"));
    auto shutdown = reinterpret_cast<void (*)()>(dlsym(extension, "nautilus_module_shutdown"));
    ASSERT_TRUE(initialize != nullptr && listTypes != nullptr && shutdown != nullptr);
    auto* typeModule = G_TYPE_MODULE(g_object_new(hostTypeModuleType(), nullptr));
    ASSERT_TRUE(g_type_module_use(typeModule));
    // Comes before the list of types, since an extension registers its types with the type module
    // here.
    initialize(typeModule);
    const GType* types = nullptr;
    int count = 0;
    listTypes(&types, &count);
    // One type provides both the emblems and the menu, so a single object serves the whole test.
    ASSERT_EQ(count, 1);
    GObject* provider = G_OBJECT(g_object_new(types[0], nullptr));
    ASSERT_TRUE(NAUTILUS_IS_INFO_PROVIDER(provider));
    ASSERT_TRUE(NAUTILUS_IS_MENU_PROVIDER(provider));

    // Files' process gets no toolkit GUI of ours with the extension.
    {
        std::ifstream maps("/proc/self/maps");
        std::stringstream text;
        text << maps.rdbuf();
        // Finding a library that must be there shows that the map was really read; an empty text
        // would pass the checks that follow.
        EXPECT_NE(text.str().find("libnautilus-extension"), std::string::npos);
        for (const char* gui : {"libgtk-3", "libgdk-3", "libwx_gtk"}) {
            EXPECT_EQ(text.str().find(gui), std::string::npos) << gui << " loaded";
        }
    }

    struct EmblemCase {
        std::string path;
        const char* emblems;
    };
    // A folder gets no emblem even when a file inside it has a backup. The remote location has no
    // local path to look up, so it gets none either.
    const EmblemCase emblemCases[] = {
        {file("kept"), "brelloc-backedup"},
        {file("edited"), "brelloc-changed"},
        {file("fresh"), "brelloc-waiting"},
        {file("other"), ""},
        {file("docs"), ""},
        {"sftp://host/kept", ""},
    };
    for (const EmblemCase& c : emblemCases) {
        SCOPED_TRACE(c.path);
        NautilusFileInfo* info = hostFile(c.path);
        // Files hands a closure for answers that come later; these come at once.
        GClosure* later = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
        // A new closure starts with a floating reference. Taking one and sinking the floating one
        // leaves the test as owner, whose reference is given back after the call.
        g_closure_ref(later);
        g_closure_sink(later);
        NautilusOperationHandle* handle = nullptr;
        EXPECT_EQ(nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider), info,
                                                          later, &handle),
                  NAUTILUS_OPERATION_COMPLETE);
        g_closure_unref(later);
        std::string emblems;
        // Emblems are joined by commas, so a second, unexpected one would make the comparison
        // fail.
        for (const std::string& emblem : *reinterpret_cast<HostFileInfo*>(info)->emblems) {
            emblems += (emblems.empty() ? "" : ",") + emblem;
        }
        EXPECT_EQ(emblems, c.emblems);
        g_object_unref(info);
    }

    struct MenuCase {
        std::vector<std::string> files;
        std::string items;  // "name=label (tip)" joined by "|"
    };
    const std::string restore = "BrellocNautilus::brellocrestore=Restore previous versions";
    const std::string add =
        "BrellocNautilus::brellocaddtoconfig=Add to Brelloc Backup "
        "(Add to Brelloc Backup)";
    // "kept" is backed up but not selected, so it gets both items, while "other" gets only the
    // offer to add it. The add item carries the same words as label and tip; the restore item of a
    // folder is labelled "Open" and explains itself in the tip.
    const MenuCase menuCases[] = {
        {{file("kept")}, restore + " (Restore previous versions)|" + add},
        {{file("other")}, add},
        {{file("fresh")}, ""},  // selected already, nothing backed up yet
        {{file("docs")},
         "BrellocNautilus::brellocrestore=Open (Restore previous versions of the folder docs "
         "from Brelloc Backup)|" +
             add},
        {{"sftp://host/kept"}, ""},
    };
    for (const MenuCase& c : menuCases) {
        SCOPED_TRACE(c.files.front());
        GList* files = nullptr;
        for (const std::string& path : c.files) {
            // The list takes over the only reference on each file and gives it back when it is
            // freed below.
            files = g_list_append(files, hostFile(path));
        }
        GList* items =
            nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
        std::string text;
        for (GList* at = items; at != nullptr; at = at->next) {
            char* name = nullptr;
            char* label = nullptr;
            char* tip = nullptr;
            // The strings returned here are copies that belong to the caller, hence the three
            // frees.
            g_object_get(at->data, "name", &name, "label", &label, "tip", &tip, nullptr);
            text += (text.empty() ? "" : "|") + std::string(name) + "=" + label + " (" + tip + ")";
            g_free(name);
            g_free(label);
            g_free(tip);
        }
        EXPECT_EQ(text, c.items);
        g_list_free_full(items, g_object_unref);
        g_list_free_full(files, g_object_unref);
    }

    // The provider goes first, while the extension it came from is still running.
    g_object_unref(provider);
    shutdown();
    EXPECT_EQ(CurrentModuleMode(), ModuleMode::refuse) << "the extension detached the module";
}

}  // namespace
}  // namespace Shell

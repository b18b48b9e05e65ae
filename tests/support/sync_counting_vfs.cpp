/*
 * Puts a shim in front of SQLite's default VFS and counts the xSync calls that pass through it.
 * The constructor copies the default VFS, replaces its name, file size and open function, and
 * builds a method table; open_file then gives that table to the files it opens, and its entries
 * forward to the base file. The VFS, the table and the base pointer are globals, so only one
 * object may live at a time, while the counter belongs to each thread.
 */
#include "support/sync_counting_vfs.hpp"

#include <sqlite3.h>

#include <cstdlib>

namespace zub::test {
namespace {

thread_local int t_syncs = 0;
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

// A file of this VFS: its own header, then the base VFS's file.
struct File {
    sqlite3_file header;
    // The base file starts right after the header, in room reserved through szOsFile. If the
    // header took 8 bytes and the base asked for 120, SQLite would allocate 128 and the base file
    // would begin at byte 8.
    sqlite3_file* base() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* base(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->base();
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    // SQLite calls xClose on a file whose pMethods is set, even after a failed open, so the header
    // stays null until the base has opened.
    file->header.pMethods = nullptr;
    int rc = g_base->xOpen(g_base, name, file->base(), flags, out_flags);
    if (rc == SQLITE_OK && file->base()->pMethods) file->header.pMethods = &g_methods;
    return rc;
}

void make_methods(const sqlite3_io_methods& m) {
    g_methods = m;
    // SQLite uses the xShm methods from version 2 on and xFetch and xUnfetch from version 3 on.
    g_methods.iVersion = 3;
    // The lambdas capture nothing, so they convert to C function pointers; each finds the base
    // file from its argument.
    g_methods.xClose = [](sqlite3_file* f) { return base(f)->pMethods->xClose(base(f)); };
    g_methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return base(f)->pMethods->xRead(base(f), b, n, o);
    };
    g_methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return base(f)->pMethods->xWrite(base(f), b, n, o);
    };
    g_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return base(f)->pMethods->xTruncate(base(f), s); };
    g_methods.xSync = [](sqlite3_file* f, int flags) {
        // Counted before forwarding, so a sync that fails counts too.
        ++t_syncs;
        return base(f)->pMethods->xSync(base(f), flags);
    };
    g_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return base(f)->pMethods->xFileSize(base(f), s); };
    g_methods.xLock = [](sqlite3_file* f, int l) { return base(f)->pMethods->xLock(base(f), l); };
    g_methods.xUnlock = [](sqlite3_file* f, int l) { return base(f)->pMethods->xUnlock(base(f), l); };
    g_methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return base(f)->pMethods->xCheckReservedLock(base(f), r);
    };
    g_methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
        return base(f)->pMethods->xFileControl(base(f), op, a);
    };
    g_methods.xSectorSize = [](sqlite3_file* f) { return base(f)->pMethods->xSectorSize(base(f)); };
    g_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
        return base(f)->pMethods->xDeviceCharacteristics(base(f));
    };
    g_methods.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
        return base(f)->pMethods->xShmMap(base(f), r, s, e, p);
    };
    g_methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        return base(f)->pMethods->xShmLock(base(f), o, n, fl);
    };
    g_methods.xShmBarrier = [](sqlite3_file* f) { base(f)->pMethods->xShmBarrier(base(f)); };
    g_methods.xShmUnmap = [](sqlite3_file* f, int d) { return base(f)->pMethods->xShmUnmap(base(f), d); };
    g_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return base(f)->pMethods->xFetch(base(f), o, n, p);
    };
    g_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return base(f)->pMethods->xUnfetch(base(f), o, p);
    };
}

}  // namespace

SyncCountingVfs::SyncCountingVfs() {
    g_base = sqlite3_vfs_find(nullptr);
    // The copy keeps the base's other functions and its pAppData, so everything but opening runs
    // the base's code.
    g_vfs = *g_base;
    g_vfs.zName = "zub-sync-counting";
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.xOpen = open_file;
    // The base's methods of a file, with xSync counted (a main database file has them all).
    sqlite3_file* probe = static_cast<sqlite3_file*>(std::calloc(1, static_cast<std::size_t>(g_base->szOsFile)));
    int flags = 0;
    // The probe is opened by the base directly, so it needs no header. A null name asks for a
    // temporary file, which is deleted on close.
    if (g_base->xOpen(g_base, nullptr, probe,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_TEMP_DB,
                      &flags) == SQLITE_OK) {
        make_methods(*probe->pMethods);
        probe->pMethods->xClose(probe);
    }
    std::free(probe);
    sqlite3_vfs_register(&g_vfs, 1);
}

SyncCountingVfs::~SyncCountingVfs() {
    sqlite3_vfs_unregister(&g_vfs);
    // Registering a VFS that is already registered only makes it the default again.
    sqlite3_vfs_register(g_base, 1);
}

int SyncCountingVfs::syncs() {
    return t_syncs;
}

void SyncCountingVfs::reset() {
    t_syncs = 0;
}

}  // namespace zub::test

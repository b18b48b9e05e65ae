// A SQLite VFS over the default one that counts the syncs (fsync) of its files, made the default
// while it lives: the connections opened meanwhile use it. The count is the calling thread's, so a
// checkpoint run by another thread does not add to it.
#pragma once

namespace zub::test {

class SyncCountingVfs {
public:
    SyncCountingVfs();
    SyncCountingVfs(const SyncCountingVfs&) = delete;
    SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;
    ~SyncCountingVfs();

    /// The syncs this thread asked for since the last reset.
    static int syncs();
    static void reset();
};

}  // namespace zub::test

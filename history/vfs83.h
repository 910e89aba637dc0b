// The SQLite file system that keeps every file of the history 8.3.
#pragma once

namespace history {

// The name of a VFS that passes everything to the default one but names a
// database's companion files as DOS would allow: HISTORY.DB-wal becomes
// HISTORY.WAL, -journal .DBJ, -shm .SHM. Registered on first use.
const char* vfs83();

}  // namespace history

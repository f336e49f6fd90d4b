// The store's connections open their database through a thin layer over
// SQLite's own unix file layer that gathers a transaction's writes to the
// write-ahead log into one system call.
//
// SQLite writes each page of a commit to the log as two writes (its 24-byte
// frame header, then the page), so a one-row insert touching seven pages
// made fourteen system calls; on this kind of virtual machine those calls
// cost more than the copying. The layer holds consecutive frames in memory
// and writes them out together when the frame that ends the transaction
// has been handed over, which is before SQLite publishes the commit to
// other connections, so nothing is reordered or delayed past the commit:
// a commit is in the log file when it returns, exactly as before. Anything
// else (a read of the log, a sync, a truncation, a write that is not the
// next frame) writes out what is held first and then goes straight through.
//
// Every file SQLite creates in this process (the database, its log and its
// shared-memory file) is created private to the user by the same layer, so
// nothing of ours ever has to open those files to fix their mode.
#pragma once

namespace halvora::db::sqlite {

// The name of the layer to pass to sqlite3_open_v2; registered on first use.
const char* GatheringWalVfs();

}  // namespace halvora::db::sqlite

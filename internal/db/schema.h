// The schema of metadata.db: seven tables, created when missing. There is no
// schema version; upgrades are statements that are safe to run at every
// opening.
#pragma once

#include <string>
#include <vector>

namespace halvora::db {

// The four per-connection settings, run in this order on every connection.
const std::vector<std::string>& ConnectionPragmas();

// Creates, when missing: nodes with its three indexes, cloud_ops,
// activity_log, kv_store, disk_snapshots, dev_cleanups with its index, and
// deleted_files.
const std::string& SchemaScript();

// The running counts behind Store::Stats: the table node_counts (one row)
// and the triggers that keep it equal to a count over nodes and cloud_ops
// in the same transaction as every change. Safe to run at every opening.
const std::string& CountsScript();
// Fills node_counts from a full count; run once, when the table is empty.
const std::string& CountsFill();

// Upgrades for databases made by older versions; each may fail because it
// was already applied, and the failure is ignored.
const std::vector<std::string>& SchemaUpgrades();

}  // namespace halvora::db

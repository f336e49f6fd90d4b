// Finding a Google OAuth client file the user has just downloaded, so the
// setup page can connect without asking where the file went.
#pragma once

#include <optional>
#include <string>

namespace halvora::server {

// Looks, in this order, for "client_secret_*.json" in the downloads folder,
// "credentials.json" there, "client_secret_*.json" on the Desktop and
// "credentials.json" there (both where user-dirs.dirs puts them, else
// home/Downloads and home/Desktop), and gives the path of the regular file changed
// last; on equal times the one found first. Matches of one pattern are
// taken in name order. nullopt when nothing matches.
std::optional<std::string> FindClientFile(const std::string& home);

}  // namespace halvora::server

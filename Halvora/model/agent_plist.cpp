/*
 * Builds the launch agent's dictionary with libplist and serialises it to XML. It also reads the
 * first ProgramArguments element back from an installed agent through the JSON document that
 * plist::ReadFile returns.
 */
#include "Halvora/model/agent_plist.h"

#include <plist/plist.h>

#include <memory>

#include "Halvora/model/daemon_args.h"
#include "plist/reader.h"

namespace halvora::app {
namespace {

// Lets a unique_ptr own the root; plist_free frees the whole tree, including every item attached
// to it.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

}  // namespace

base::Result<std::string> AgentPlistXml(const std::string& executable, const AppPaths& paths) {
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "Label", plist_new_string(kAgentLabel));
  plist_t args = plist_new_array();
  for (const auto& a : DaemonArguments(executable, paths)) plist_array_append_item(args, plist_new_string(a.c_str()));
  plist_dict_set_item(dict.get(), "ProgramArguments", args);
  plist_dict_set_item(dict.get(), "RunAtLoad", plist_new_bool(1));
  plist_dict_set_item(dict.get(), "KeepAlive", plist_new_bool(1));
  plist_dict_set_item(dict.get(), "StandardOutPath", plist_new_string(paths.outLog.c_str()));
  plist_dict_set_item(dict.get(), "StandardErrorPath", plist_new_string(paths.errLog.c_str()));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(dict.get(), &xml, &len);
  // A null buffer is the only failure checked; PlistPtr still frees the dictionary.
  if (!xml) return base::Fail("serialise launch agent: libplist refused the dictionary");
  std::string out(xml, len);
  plist_to_xml_free(xml);
  return out;
}

std::optional<std::string> AgentBinary(const std::string& plist_path) {
  auto doc = plist::ReadFile(plist_path);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("ProgramArguments");
  if (it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
  // Every element must be a string, not only the first, or nothing is returned.
  for (const auto& a : *it) {
    if (!a.is_string()) return std::nullopt;
  }
  return (*it)[0].get<std::string>();
}

}  // namespace halvora::app

/*
 * Handles the link-copy flow. A command line or file URI becomes local paths, each path becomes a
 * JSON request body for the daemon, and each reply becomes either a link or an error sentence.
 * ShareOutcomeFor folds all the answers into one clipboard text plus a title and body to show, and
 * PublicQuestionFor words the confirmation asked before a public link. The daemon's error messages
 * get their first letter upper-cased unless they begin with the file's own name.
 */
#include "Halvora/model/share_links.h"

#include <locale>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace halvora::app {
namespace {

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// -1 marks a non-hex character, which makes SharePathFromArgument leave that '%' sequence
// undecoded.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point starting at s[0] and its length in bytes; 0 length when
// the bytes are not well-formed UTF-8.
std::pair<char32_t, size_t> DecodeFirst(const std::string& s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  const unsigned char c = b(0);
  // The length comes from the lead byte's high bits: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx
  // three and 11110xxx four; any other lead byte gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the string is refused, so substr(n) in AsSentence stays
  // within the string.
  if (n == 0 || s.size() < n) return {0, 0};
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte must be 10xxxxxx and adds six bits, e.g. C3 A9 gives 0x03 << 6 | 0x29 =
  // 0xE9.
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

// Inverse of DecodeFirst: the byte count is chosen from the code point's range.
std::string Encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

char32_t UpperCase(char32_t cp) {
  // ASCII is handled directly, so the common case needs no locale.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  // The process may run in the C locale; the case table comes from C.UTF-8,
  // and without it only ASCII is changed.
  static const std::locale* utf8 = [] () -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  // Values past the Unicode range are returned unchanged.
  if (!utf8 || cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(std::use_facet<std::ctype<wchar_t>>(*utf8).toupper(static_cast<wchar_t>(cp)));
}

}  // namespace

std::string SharePathFromArgument(const std::string& arg) {
  constexpr std::string_view kPrefix = "file://";
  if (arg.size() < kPrefix.size() || arg.compare(0, kPrefix.size(), kPrefix) != 0) return arg;
  std::string rest = arg.substr(kPrefix.size());
  // Only local files: "file:///x" or "file://localhost/x". Another host is
  // passed on untouched for the daemon to refuse.
  if (rest.starts_with("localhost/")) rest.erase(0, 9);
  if (!rest.starts_with('/')) return arg;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A '%' must be followed by two hex digits to be decoded, so "%20" becomes a space while "%2x"
    // is copied literally.
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

std::string ShareRequestBody(const std::string& path, bool anyone) {
  // The replace handler substitutes a replacement character for bytes that are not valid UTF-8
  // instead of throwing, so such a file name still gives a body.
  return nlohmann::json{{"path", path}, {"anyone", anyone}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace);
}

ShareAnswer ShareAnswerFrom(long status, const std::string& body, const std::string& path) {
  // Status 0, or a body that is not a JSON object, reads as the service not answering; otherwise a
  // link in the reply wins over any error.
  if (status == 0) return {std::nullopt, kServiceNotAnswering};
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {std::nullopt, kServiceNotAnswering};
  if (auto it = j.find("link"); it != j.end() && it->is_string()) return {it->get<std::string>(), {}};
  std::string message = kSomethingWentWrong;
  // An error that is empty or not a string falls back to the generic text.
  if (auto it = j.find("error"); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) message = it->get<std::string>();
  return {std::nullopt, AsSentence(message, BaseName(path))};
}

std::string AsSentence(const std::string& message, const std::string& fileName) {
  // A message that starts with the file's name keeps that name's case, e.g. the file "x.txt" with
  // the message "x.txt is a folder" is left as it is.
  if (!fileName.empty() && message.starts_with(fileName)) return message;
  const auto [cp, n] = DecodeFirst(message);
  // Malformed UTF-8 at the start is left untouched.
  if (n == 0) return message;
  return Encode(UpperCase(cp)) + message.substr(n);
}

PublicQuestion PublicQuestionFor(const std::vector<std::string>& paths) {
  // A single path is named in quotes and several are counted; an empty list also takes the count
  // wording, "these 0 items".
  const std::string what = paths.size() == 1 ? "\u201c" + BaseName(paths[0]) + "\u201d"
                                             : "these " + std::to_string(paths.size()) + " items";
  return {"Share " + what + " with anyone who has the link?",
          "Anyone with the link will be able to view and download it, without signing in. You can stop "
          "sharing in Google Drive at any time.",
          "Copy Public Link"};
}

ShareOutcome ShareOutcomeFor(const std::vector<ShareAnswer>& answers, bool anyone) {
  ShareOutcome out;
  std::string failure;
  size_t links = 0;
  for (const auto& a : answers) {
    if (a.link) {
      // Links are joined one per line: links++ > 0 puts a newline before every link except the
      // first.
      if (links++ > 0) out.clipboard += '\n';
      out.clipboard += *a.link;
    } else {
      // Only the last failure's error is kept.
      failure = a.error;
    }
  }
  // With no link nothing is copied. With at least one, copy is set and a failure, if any, replaces
  // the usual hint in the body.
  if (links == 0) {
    out.title = "Couldn\u2019t copy the link";
    out.body = failure.empty() ? kSomethingWentWrong : failure;
    return out;
  }
  out.copy = true;
  out.title = links == 1 ? "Link copied" : std::to_string(links) + " links copied";
  if (!failure.empty()) {
    out.body = failure;
  } else {
    out.body = anyone ? "Anyone with the link can view." : "Paste it anywhere. It opens in Google Drive.";
  }
  return out;
}

std::optional<LinkCommand> LinkCommandFrom(const std::vector<std::string>& args, const std::string& cwd) {
  // Only the two copy flags start a link command; any other first argument, or none, gives
  // nullopt.
  if (args.empty() || (args[0] != kCopyLinkFlag && args[0] != kCopyPublicLinkFlag)) return std::nullopt;
  LinkCommand c;
  c.anyone = args[0] == kCopyPublicLinkFlag;
  size_t i = 1;
  // "--" ends the options, so a file whose name starts with "-" is a file.
  if (i < args.size() && args[i] == "--") ++i;
  for (; i < args.size(); ++i) {
    const std::string& f = args[i];
    // A path is relative when it is neither absolute nor a URI; it is joined to cwd unless cwd is
    // empty, and then it is kept as given.
    const bool relative = !f.empty() && f[0] != '/' && f.find("://") == std::string::npos;
    c.files.push_back(relative && !cwd.empty() ? base::JoinPath(cwd, f) : f);
  }
  return c;
}

}  // namespace halvora::app

// The "copy link" actions: one share request per file, the daemon's answer
// read as a link or a sentence for the user, and what a batch of answers
// puts on the clipboard and in the notification.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvora::app {

inline constexpr std::chrono::seconds kShareRequestTimeout{25};
inline constexpr char kServiceNotAnswering[] = "Halvora\u2019s background service isn\u2019t answering.";
inline constexpr char kSomethingWentWrong[] = "Something went wrong.";

// A command-line argument as the path the daemon is asked about: a file: URI
// (what file managers hand over) becomes its decoded local path; anything
// else goes as given, so the daemon's refusal names what was wrong.
std::string SharePathFromArgument(const std::string& arg);

// The JSON body of one POST /api/share.
std::string ShareRequestBody(const std::string& path, bool anyone);

struct ShareAnswer {
  std::optional<std::string> link;
  std::string error;  // the sentence shown when there is no link
};
// status 0: no HTTP answer at all. The HTTP status is otherwise not looked
// at: the body says whether there is a link.
ShareAnswer ShareAnswerFrom(long status, const std::string& body, const std::string& path);

// The daemon's lower-case message as a sentence: the first letter upper-cased
// (beyond ASCII too), unless the message starts with the file's own name,
// which must stay as the file is called.
std::string AsSentence(const std::string& message, const std::string& fileName);

// The question asked before public links are made.
struct PublicQuestion {
  std::string message;
  std::string detail;
  std::string confirm;  // "Copy Public Link"; the other choice is "Cancel"
};
PublicQuestion PublicQuestionFor(const std::vector<std::string>& paths);

struct ShareOutcome {
  bool copy = false;       // false: the clipboard is left alone
  std::string clipboard;   // the links, one a line
  std::string title;
  std::string body;
};
// Answers in file order; the last failure's sentence is the one shown.
ShareOutcome ShareOutcomeFor(const std::vector<ShareAnswer>& answers, bool anyone);

// The app's command line for the copy-link actions: "--copy-drive-link"
// or "--copy-public-drive-link" followed by the files (what the file
// managers' entries run). Nothing for any other command line.
inline constexpr char kCopyLinkFlag[] = "--copy-drive-link";
inline constexpr char kCopyPublicLinkFlag[] = "--copy-public-drive-link";
struct LinkCommand {
  bool anyone = false;
  std::vector<std::string> files;
  bool operator==(const LinkCommand&) const = default;
};
// A file named relative to a folder is taken relative to cwd, the folder
// the command was given in (the running app that carries it out sits in
// its own); an empty cwd leaves names as given.
std::optional<LinkCommand> LinkCommandFrom(const std::vector<std::string>& args, const std::string& cwd = "");

}  // namespace halvora::app

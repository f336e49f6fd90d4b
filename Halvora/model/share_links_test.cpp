/*
 * Table-driven tests of the copy-link helpers: argument to path, request body, daemon answer to
 * link or sentence, sentence casing, the public-link question, the outcome of a batch, and the
 * command line. Each row pairs one input with its expected result, and a failure prints the input
 * so the row can be found.
 */
#include "Halvora/model/share_links.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvora::app {
namespace {

TEST(ShareLinks, ArgumentsBecomePaths) {
  struct Case {
    const char* arg;
    const char* path;
  };
  // Each %XX escape becomes one byte, so %25 yields a literal %, while an escape cut short (%2 at
  // the end) or with non-hex digits (%zz) is kept as written. Only an empty host or localhost
  // counts as a local file.
  const Case cases[] = {
      {"/home/u/Halvora/a.txt", "/home/u/Halvora/a.txt"},
      {"file:///home/u/Halvora/My%20File%C3%A9.pdf", "/home/u/Halvora/My File\xC3\xA9.pdf"},
      {"file://localhost/home/u/x", "/home/u/x"},
      {"file:///a/100%25/b%2", "/a/100%/b%2"},  // a stray % stays
      {"file:///a/%zz", "/a/%zz"},
      // Not local files: handed on unchanged so the daemon's refusal is shown.
      {"file://server/share/x", "file://server/share/x"},
      {"smb://server/share/x", "smb://server/share/x"},
      {"https://example.com/x", "https://example.com/x"},
      {"relative/name", "relative/name"},
  };
  for (const auto& c : cases) EXPECT_EQ(SharePathFromArgument(c.arg), c.path) << c.arg;
}

TEST(ShareLinks, RequestBodyIsJsonWhateverThePath) {
  // The quotes, backslash and newline must be escaped in the body; parsing it back and comparing
  // shows the path survives unchanged.
  const std::string path = "/d/\"quoted\" \\ back\nline";
  const auto body = nlohmann::json::parse(ShareRequestBody(path, true));
  EXPECT_EQ(body["path"], path);
  EXPECT_EQ(body["anyone"], true);
  EXPECT_EQ(nlohmann::json::parse(ShareRequestBody("/x", false))["anyone"], false);
}

TEST(ShareLinks, DaemonAnswers) {
  struct Case {
    long status;
    const char* body;
    const char* path;
    const char* link;  // nullptr: an error
    const char* error;
  };
  // A string link wins whatever the status. No answer, or a body that is not a JSON object, reads
  // as the service not answering. An error that is not a string or is empty, or a link that is not
  // a string, gives the generic sentence. The last two error rows show the capital applied beyond
  // ASCII, and skipped when the message starts with the file's name.
  const Case cases[] = {
      {200, R"({"link":"https://drive.google.com/file/d/1/view"})", "/d/a", "https://drive.google.com/file/d/1/view", ""},
      {500, R"({"link":"https://l"})", "/d/a", "https://l", ""},  // the body decides, not the status
      {0, "", "/d/a", nullptr, kServiceNotAnswering},
      {502, "<html>bad gateway</html>", "/d/a", nullptr, kServiceNotAnswering},
      {200, "[]", "/d/a", nullptr, kServiceNotAnswering},
      {400, R"({"error":"connect Google Drive in Setup first"})", "/d/a", nullptr, "Connect Google Drive in Setup first"},
      {404, R"({"error":"not in the drive: /etc/passwd"})", "/etc/passwd", nullptr, "Not in the drive: /etc/passwd"},
      {409, R"({"error":"report.pdf is still uploading"})", "/d/report.pdf", nullptr, "report.pdf is still uploading"},
      {409, R"({"error":"\u00e9t\u00e9 is busy"})", "/d/x", nullptr, "\u00c9t\u00e9 is busy"},
      {409, R"({"error":"\u00e9t\u00e9.txt is busy"})", "/d/\u00e9t\u00e9.txt", nullptr, "\u00e9t\u00e9.txt is busy"},
      {500, R"({"error":42})", "/d/a", nullptr, kSomethingWentWrong},
      {500, R"({"error":""})", "/d/a", nullptr, kSomethingWentWrong},
      {200, R"({"link":7})", "/d/a", nullptr, kSomethingWentWrong},
  };
  for (const auto& c : cases) {
    const ShareAnswer a = ShareAnswerFrom(c.status, c.body, c.path);
    // A link row checks only the link; an error row also requires that no link be set.
    if (c.link) {
      EXPECT_EQ(a.link, std::optional<std::string>(c.link)) << c.body;
    } else {
      EXPECT_FALSE(a.link.has_value()) << c.body;
      EXPECT_EQ(a.error, c.error) << c.body;
    }
  }
}

// An empty message or one starting with a digit has nothing to capitalise, and text that does not
// decode is returned untouched.
TEST(ShareLinks, SentenceCaseLeavesBrokenTextAlone) {
  EXPECT_EQ(AsSentence("", "a"), "");
  EXPECT_EQ(AsSentence("\xFF\xFEoops", "a"), "\xFF\xFEoops");
  EXPECT_EQ(AsSentence("1 file failed", "a"), "1 file failed");
  EXPECT_EQ(AsSentence("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", "x"), "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB");  // Cyrillic
}

// One path is named by its last component in curly quotes; several are only counted.
TEST(ShareLinks, PublicQuestionNamesTheFiles) {
  EXPECT_EQ(PublicQuestionFor({"/home/u/Halvora/Plan.key"}).message,
            "Share \u201cPlan.key\u201d with anyone who has the link?");
  EXPECT_EQ(PublicQuestionFor({"/a", "/b", "/c"}).message, "Share these 3 items with anyone who has the link?");
  EXPECT_EQ(PublicQuestionFor({"/a"}).confirm, "Copy Public Link");
}

TEST(ShareLinks, OutcomeOfABatch) {
  const ShareAnswer l1{"https://l/1", {}}, l2{"https://l/2", {}};
  const ShareAnswer e1{std::nullopt, "First failure"}, e2{std::nullopt, "Second failure"};
  struct Case {
    const char* name;
    std::vector<ShareAnswer> answers;
    bool anyone;
    ShareOutcome want;
  };
  // The clipboard holds only the links, joined by newlines, and the title counts them. Any failure
  // replaces the success text in the body, even the anyone-can-view line. With no link, copy is
  // false; an empty batch still gives the generic sentence.
  const Case cases[] = {
      {"one link", {l1}, false, {true, "https://l/1", "Link copied", "Paste it anywhere. It opens in Google Drive."}},
      {"one public link", {l1}, true, {true, "https://l/1", "Link copied", "Anyone with the link can view."}},
      {"several", {l1, l2}, false, {true, "https://l/1\nhttps://l/2", "2 links copied", "Paste it anywhere. It opens in Google Drive."}},
      {"one failing", {e1, l2}, true, {true, "https://l/2", "Link copied", "First failure"}},
      {"the last failure shown", {e1, l1, e2}, false, {true, "https://l/1", "Link copied", "Second failure"}},
      {"all failing", {e1, e2}, false, {false, "", "Couldn\u2019t copy the link", "Second failure"}},
      {"daemon down", {{std::nullopt, kServiceNotAnswering}}, false,
       {false, "", "Couldn\u2019t copy the link", kServiceNotAnswering}},
      {"nothing asked", {}, false, {false, "", "Couldn\u2019t copy the link", kSomethingWentWrong}},
  };
  for (const auto& c : cases) {
    const ShareOutcome o = ShareOutcomeFor(c.answers, c.anyone);
    EXPECT_EQ(o.copy, c.want.copy) << c.name;
    EXPECT_EQ(o.clipboard, c.want.clipboard) << c.name;
    EXPECT_EQ(o.title, c.want.title) << c.name;
    EXPECT_EQ(o.body, c.want.body) << c.name;
  }
}

TEST(ShareLinks, CommandLine) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<LinkCommand> want;
  };
  // The flag must come first and match exactly. After "--", every argument is a file, even one
  // that looks like a flag. A flag with no files is still a command.
  const Case cases[] = {
      {{"--copy-drive-link", "file:///a", "/b"}, LinkCommand{false, {"file:///a", "/b"}}},
      {{"--copy-public-drive-link", "/a"}, LinkCommand{true, {"/a"}}},
      // Files whose names look like options stay files.
      {{"--copy-drive-link", "--", "-rf", "--copy-public-drive-link"}, LinkCommand{false, {"-rf", "--copy-public-drive-link"}}},
      {{"--copy-drive-link"}, LinkCommand{false, {}}},
      {{}, std::nullopt},
      {{"/a", "--copy-drive-link"}, std::nullopt},
      {{"--copy-drive-links", "/a"}, std::nullopt},
  };
  // Without a cwd, names stay as given. The check after the loop joins relative names, a space
  // included, to cwd with a slash, and passes an absolute path and a file: URI through unchanged.
  for (const auto& c : cases) EXPECT_EQ(LinkCommandFrom(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  // Names relative to the folder the command was given in.
  EXPECT_EQ(LinkCommandFrom({"--copy-drive-link", "--", "notes.txt", "sub/a b", "/abs", "file:///u"}, "/m/Projects"),
            (LinkCommand{false, {"/m/Projects/notes.txt", "/m/Projects/sub/a b", "/abs", "file:///u"}}));
}

}  // namespace
}  // namespace halvora::app

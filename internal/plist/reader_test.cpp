// The reader against Python's plistlib: every fixture is written by plistlib
// in both formats, read back by both, and the two readings must agree;
// documents without a JSON form, damaged and hostile files are refused
// without harm.
#include "plist/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/files.h"
#include "plist/testing/fixture.h"

namespace halvora::plist {
namespace {

using testing::Format;

// Gives each test its own scratch folder; a fatal failure in SetUp keeps the test body from
// running.
class PlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("hv-plist-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
};

// All eighteen fixtures, nine cases in XML and binary each, go through one WritePlists call and
// one PythonJson call, so Python starts only twice.
TEST_F(PlistTest, AgreesWithPlistlibOnEveryFixtureInBothFormats) {
  struct Case {
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"launch agent",
       "{'Label': 'com.vendor.updater', 'ProgramArguments': ['/Applications/Foo.app/Contents/MacOS/foo', '--bg'],"
       " 'RunAtLoad': True, 'KeepAlive': {'SuccessfulExit': False}, 'StartInterval': 600,"
       " 'StandardOutPath': '/tmp/o.log', 'Disabled': False}"},
      {"empty dictionary", "{}"},
      {"numbers", "{'neg': -5, 'zero': 0, 'big': 2**40, 'real': 2.5, 'tiny': -0.125, 'max': 2**62}"},
      {"array root", "['a', 1, True, [], {}]"},
      {"nesting", "{'a': {'b': {'c': [{'d': 'e'}]}}}"},
      {"unicode text", "{'Label': 'caf\\u00e9.\\u2603', 'Program': '/Applications/\\u00c9t\\u00e9.app/x'}"},
      {"text root", "'just text'"},
      {"dates have no JSON form", "{'Label': 'x', 'When': datetime.datetime(2024, 1, 2, 3, 4, 5)}"},
      {"data has no JSON form", "{'Label': 'x', 'Blob': b'\\x00\\x01'}"},
  };
  std::vector<testing::Fixture> fixtures;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    for (Format f : {Format::kXml, Format::kBinary}) {
      // The name is the index the fixture is about to take, so case k lands in 2k.plist as XML and
      // 2k+1.plist as binary.
      fixtures.push_back({dir_ + "/" + std::to_string(fixtures.size()) + ".plist", f, c.value});
      names.push_back(std::string(c.name) + (f == Format::kXml ? " (xml)" : " (binary)"));
    }
  }
  ASSERT_TRUE(testing::WritePlists(fixtures));
  std::vector<std::string> paths;
  for (const auto& f : fixtures) paths.push_back(f.path);
  auto want = testing::PythonJson(paths);
  ASSERT_TRUE(want) << want.error().message();
  // Equal sizes make line i belong to paths[i] and keep the loop from reading past the end.
  ASSERT_EQ(want->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto got = ReadFile(paths[i]);
    // A document plistlib cannot express as JSON must be refused here too; gtest evaluates the
    // streamed dump only on failure, when got holds a value.
    if ((*want)[i] == "REFUSED") {
      EXPECT_FALSE(got) << got->dump();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Parsed rather than compared as text, so key order and number spelling in plistlib's output
    // do not matter.
    EXPECT_EQ(*got, nlohmann::json::parse((*want)[i]));
  }
}

TEST_F(PlistTest, NumbersAreDoublesAndOddRealsSurvive) {
  // NaN and the infinities have no JSON text, so these values are checked directly rather than
  // against plistlib.
  const char* value = "{'i': 7, 'n': nan, 'p': inf, 'm': -inf, 'h': 1e300}";
  ASSERT_TRUE(
      testing::WritePlists({{dir_ + "/n.xml", Format::kXml, value}, {dir_ + "/n.bin", Format::kBinary, value}}));
  for (const char* name : {"/n.xml", "/n.bin"}) {
    SCOPED_TRACE(name);
    auto doc = ReadFile(dir_ + name);
    ASSERT_TRUE(doc) << doc.error().message();
    // An integer in the file must come out as a floating-point number.
    EXPECT_TRUE((*doc)["i"].is_number_float());
    EXPECT_EQ((*doc)["i"].get<double>(), 7.0);
    // NaN never equals itself, so isnan replaces EXPECT_EQ.
    EXPECT_TRUE(std::isnan((*doc)["n"].get<double>()));
    EXPECT_EQ((*doc)["p"].get<double>(), INFINITY);
    EXPECT_EQ((*doc)["m"].get<double>(), -INFINITY);
    EXPECT_EQ((*doc)["h"].get<double>(), 1e300);
  }
}

TEST_F(PlistTest, DamagedAndHostileFilesAreRefused) {
  ASSERT_TRUE(testing::WritePlist(dir_ + "/good.plist", Format::kBinary, "{'Label': 'x', 'A': [1, 2, 3]}"));
  auto good = base::ReadFile(dir_ + "/good.plist");
  ASSERT_TRUE(good);
  // Five hundred nested empty arrays in otherwise well-formed markup; the reader must refuse this
  // depth.
  std::string deep = "<plist>";
  for (int i = 0; i < 500; ++i) deep += "<array>";
  for (int i = 0; i < 500; ++i) deep += "</array>";
  deep += "</plist>";
  struct Case {
    const char* name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"plain text", "hello, world"},
      {"unterminated xml", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>x"},
      {"binary magic and junk", "bplist00\xff\xfe\x01\x02garbage"},
      {"truncated binary", good->substr(0, good->size() - 12)},
      {"binary with its tail zeroed", good->substr(0, good->size() - 32) + std::string(32, '\0')},
      {"deep nesting", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/bad.plist";
    ASSERT_TRUE(base::WriteFileAtomic(path, c.data, 0644));
    EXPECT_FALSE(ReadFile(path));
  }

  // Past the size cap, even when the content is a valid document.
  std::string big = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>";
  // The text alone is kMaxBytes long, so the file passes the cap by its markup while staying
  // well-formed.
  big += std::string(kMaxBytes, 'a') + "</string></dict></plist>";
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/big.plist", big, 0644));
  auto r = ReadFile(dir_ + "/big.plist");
  ASSERT_FALSE(r);
  // The message pins the refusal on the size check, not on a later parse failure.
  EXPECT_NE(r.error().message().find("too large"), std::string::npos);

  // A FIFO or a folder where a file belongs is refused without blocking.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.plist").c_str(), 0644), 0);
  EXPECT_FALSE(ReadFile(dir_ + "/fifo.plist"));
  ASSERT_TRUE(base::MakeDirs(dir_ + "/dir.plist", 0755));
  EXPECT_FALSE(ReadFile(dir_ + "/dir.plist"));
  EXPECT_FALSE(ReadFile(dir_ + "/missing.plist"));
}

TEST_F(PlistTest, SymbolicLinksAreFollowed) {
  ASSERT_TRUE(testing::WritePlist(dir_ + "/real.plist", Format::kXml, "{'Label': 'x'}"));
  ASSERT_EQ(::symlink((dir_ + "/real.plist").c_str(), (dir_ + "/link.plist").c_str()), 0);
  auto doc = ReadFile(dir_ + "/link.plist");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["Label"], "x");
}

TEST(PlistStringAt, FollowsKeysAndIndexesAndGivesEmptyOtherwise) {
  const auto doc = nlohmann::json::parse(R"({"Label":"l","ProgramArguments":["/bin/a","-x"],"N":3,"D":{"K":["v"]}})");
  struct Case {
    const char* path;
    const char* want;
  };
  // Dots separate steps and a numeric step indexes an array; an index past the end, a negative or
  // non-numeric index, a path ending at an array or number, an absent key and an index into a
  // string all give "".
  for (const Case& c : std::vector<Case>{{"Label", "l"},
                                         {"ProgramArguments.0", "/bin/a"},
                                         {"ProgramArguments.1", "-x"},
                                         {"ProgramArguments.2", ""},
                                         {"ProgramArguments.-1", ""},
                                         {"ProgramArguments.x", ""},
                                         {"ProgramArguments", ""},
                                         {"N", ""},
                                         {"D.K.0", "v"},
                                         {"Missing.0", ""},
                                         {"Label.0", ""}}) {
    EXPECT_EQ(StringAt(doc, c.path), c.want) << c.path;
  }
}

// A device backup's Info.plist holds dates beside its names, so the whole
// document has no JSON form; the one key is still read.
TEST_F(PlistTest, StringInFileReadsOneKeyOfADocumentWithDates) {
  // The date and the bytes leave the document without a JSON form, and 'Build Version' is an
  // integer, not a string.
  const char* value =
      "{'Device Name': 'Ana\u2019s iPhone', 'Last Backup Date': datetime.datetime(2024, 5, 3, 10, 15),"
      " 'Build Version': 21, 'Data': b'\\x00'}";
  // The third file's root is an array, so there is no dictionary for a key lookup.
  std::vector<testing::Fixture> fixtures = {{dir_ + "/x.plist", Format::kXml, value},
                                            {dir_ + "/b.plist", Format::kBinary, value},
                                            {dir_ + "/list.plist", Format::kXml, "['Device Name']"}};
  ASSERT_TRUE(testing::WritePlists(fixtures));
  for (const char* f : {"/x.plist", "/b.plist"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(ReadFile(dir_ + f));
    EXPECT_EQ(StringInFile(dir_ + f, "Device Name"), "Ana\u2019s iPhone");
    // A value that is not a string gives "" rather than a converted number.
    EXPECT_EQ(StringInFile(dir_ + f, "Build Version"), "");
    EXPECT_EQ(StringInFile(dir_ + f, "Missing"), "");
  }
  EXPECT_EQ(StringInFile(dir_ + "/list.plist", "Device Name"), "");
  // A file that does not exist gives "" instead of an error.
  EXPECT_EQ(StringInFile(dir_ + "/none.plist", "Device Name"), "");
}

}  // namespace
}  // namespace halvora::plist

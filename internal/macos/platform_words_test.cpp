/*
 * Checks the rule for naming the disk, the key words of each table, that the Linux table's visible
 * names carry no "Mac", and the exact JSON the web app receives.
 */
#include "macos/platform_words.h"

#include <gtest/gtest.h>

#include "base/platform_kind.h"

namespace halvora::macos {
namespace {

TEST(PlatformWords, TheDiskIsItsLabelElseThisComputer) {
  EXPECT_EQ(DiskName(std::string("Data")), "Data");
  EXPECT_EQ(DiskName(std::string()), "This computer");
  EXPECT_EQ(DiskName(std::nullopt), "This computer");
  EXPECT_EQ(LinuxWords(std::string("Work SSD")).disk, "Work SSD");
}

TEST(PlatformWords, EachPlatformHasItsOwnTable) {
  const PlatformWords mac = MacWords(), linux = LinuxWords(std::nullopt);
  EXPECT_EQ(mac.disk, "Macintosh HD");
  EXPECT_EQ(mac.fileManager, "Finder");
  EXPECT_EQ(mac.homeFolders, "Mac folders");
  EXPECT_EQ(mac.mapRemainder, "macOS, system & protected");
  EXPECT_EQ(linux.disk, "This computer");
  EXPECT_EQ(linux.computer, "computer");
  EXPECT_EQ(linux.fileManager, "file manager");
  EXPECT_EQ(linux.homeFolders, "Home folders");
  EXPECT_EQ(mac.system, "macOS");
  EXPECT_EQ(linux.system, "Linux");
  // No Mac word is left in this platform's table.
  for (const std::string& w : {linux.disk, linux.computer, linux.fileManager, linux.homeFolders, linux.mapRoot,
                               linux.mapRemainder})
    EXPECT_EQ(w.find("Mac"), std::string::npos) << w;
  // Only on Linux, because Words chooses its table by the platform it runs on.
  if (base::OnLinux()) { EXPECT_EQ(Words().fileManager, "file manager"); }
  nlohmann::ordered_json j = linux;
  // ordered_json keeps insertion order, so the dump can be compared as one exact string with the
  // five keys in to_json's order.
  EXPECT_EQ(j.dump(), R"({"disk":"This computer","computer":"computer","file_manager":"file manager","home_folders":"Home folders","system":"Linux"})");
}

}  // namespace
}  // namespace halvora::macos

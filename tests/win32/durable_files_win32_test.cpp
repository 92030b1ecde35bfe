// Drive image files on the real system (under Wine in CI): a replacement
// appears under the name only when committed, whole; a discarded one leaves
// the earlier file and no temporary behind; an append cuts off the tail
// first; a read at an offset leaves the sequential reads where they were.
#include "platform/win32/durable_files_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "../support/durable_append.h"

namespace orbelune {
namespace {

std::string ReadAll(DurableFiles& files, const std::string& path) {
  std::string error;
  std::unique_ptr<DurableInput> in = files.Open(path, &error);
  if (in == nullptr) return "<" + error + ">";
  std::string bytes;
  char buffer[7];  // small, so that reading loops
  for (size_t got = 0; in->Read(buffer, sizeof buffer, &got, &error) && got > 0;)
    bytes.append(buffer, got);
  return bytes;
}

TEST(Win32DurableFiles, OnlyACommitReplacesTheFile) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string dir = std::string(temp) + "orbelune-durable-test";
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string path = dir + "\\image";
  Win32DurableFiles files;
  std::string error;
  for (const char* bytes : {"first image", "second image"}) {
    std::unique_ptr<DurableOutput> out = files.Replace(path, &error);
    ASSERT_NE(out, nullptr) << error;
    ASSERT_TRUE(out->Write(bytes, std::strlen(bytes), &error)) << error;
    ASSERT_TRUE(out->Commit(&error)) << error;
    EXPECT_EQ(ReadAll(files, path), bytes);
  }
  {
    std::unique_ptr<DurableOutput> out = files.Replace(path, &error);
    ASSERT_NE(out, nullptr) << error;
    ASSERT_TRUE(out->Write("never", 5, &error));
  }
  EXPECT_EQ(ReadAll(files, path), "second image");
  test::CheckAppendAndReadAt(files, path, [&] { return ReadAll(files, path); });
  EXPECT_TRUE(files.Exists(path));
  EXPECT_EQ(files.Replace(dir + "\\no\\such\\folder\\image", &error), nullptr);
  EXPECT_EQ(files.Open(dir + "\\missing", &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;

  DeleteFileA(path.c_str());
  EXPECT_TRUE(RemoveDirectoryA(dir.c_str())) << "a temporary file stayed behind";
}

}  // namespace
}  // namespace orbelune

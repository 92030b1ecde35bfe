// One check for every side of the file seam: an append cuts off what lies
// past the kept bytes and writes after them, and a read at an offset leaves
// the sequential reads where they were.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/durable_files.h"

namespace orbelune::test {

// path holds "second image" (committed); contents reads a file whole.
inline void CheckAppendAndReadAt(DurableFiles& files, const std::string& path,
                                 const std::function<std::string()>& contents) {
  std::string error;
  {
    std::unique_ptr<DurableOutput> out = files.Append(path, 7, &error);  // "second " kept
    ASSERT_NE(out, nullptr) << error;
    ASSERT_TRUE(out->Write("tail", 4, &error)) << error;
    ASSERT_TRUE(out->Commit(&error)) << error;
  }
  EXPECT_EQ(contents(), "second tail");
  std::unique_ptr<DurableInput> in = files.Open(path, &error);
  ASSERT_NE(in, nullptr) << error;
  char first[3], middle[4];
  size_t got = 0;
  ASSERT_TRUE(in->Read(first, sizeof first, &got, &error) && got == 3) << error;
  ASSERT_TRUE(in->ReadAt(5, middle, sizeof middle, &error)) << error;
  EXPECT_EQ(std::string(middle, 4), "d ta");
  ASSERT_TRUE(in->Read(first, sizeof first, &got, &error) && got == 3) << error;
  EXPECT_EQ(std::string(first, 3), "ond");
  EXPECT_FALSE(in->ReadAt(9, middle, sizeof middle, &error)) << "past the end";
}

}  // namespace orbelune::test

// Scaffolding the engine tests share: where the hand-written fixtures live,
// and small files written for one test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vorda::typing::text::test_support {

// A file of tests/fixtures; the build passes the folder's absolute path.
inline std::string Fixture(const std::string& name) {
  return std::string(VIVIVIDODOR_FIXTURES) + "/" + name;
}

// Writes `text` byte for byte to `name` in the test temporary directory,
// replacing what was there, and returns the file's path.
inline std::string WriteTempFile(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << text;
  EXPECT_TRUE(out.good()) << "cannot write " << path;
  return path;
}

}  // namespace vorda::typing::text::test_support

#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// The bytes of a file, unchanged; empty when it cannot be opened (a missing file reads as "").
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support

// Whole-file reading and writing for the korva commands. User mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvatool {

// Both throw ToolError naming the file.
std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace korvatool

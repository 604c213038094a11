// Runs the first-value grammar check over a public suite of JSON parsing cases, kept with its
// licence in json/test/data/json-cases: y_ files must be accepted, n_ files rejected, except those
// listed in TRAILING.txt, which hold a complete value followed by bytes the reader never looks at.
// i_ files may go either way but must not break the reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "json/field_reader.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool validate_bytewise(const std::string& text) {
  json::FieldReader reader({}, {}, json::FieldReader::top_level::any);
  for (std::size_t i = 0; i < text.size() && !reader.done(); ++i) {
    reader.feed(std::string_view(text).substr(i, 1));
  }
  return reader.finish();
}

TEST(JsonConformance, FirstValueGrammar) {
  const fs::path dir = QUORPY_JSON_CASES_DIR;
  ASSERT_TRUE(fs::is_regular_file(dir / "TRAILING.txt")) << "no conformance cases in " << dir;

  std::set<std::string> trailing;
  {
    std::istringstream list(slurp(dir / "TRAILING.txt"));
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) trailing.insert(line);
    }
  }

  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = slurp(entry.path());
    const bool accepted = json::validate_first_value(text);
    EXPECT_EQ(validate_bytewise(text), accepted) << name << " fed one byte at a time";
    if (name.starts_with("y_")) {
      EXPECT_TRUE(accepted) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_EQ(accepted, trailing.contains(name)) << name;
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

}  // namespace

#pragma once

#include "metrics/sample.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace xoq::test {

using test_support::file_lines;
using test_support::path_exists;
using test_support::read_file;
using test_support::write_file;

class TempDir : public test_support::TempDir {
public:
  TempDir() : test_support::TempDir("xoq-metrics") {}
};

// A sample with every field set; `cpu` lets a test tell samples apart.
Sample make_sample(std::int64_t t, double cpu = 10.0);

// Lines of `samples` as the store writes them.
std::string lines_of(const std::vector<Sample> &samples);

} // namespace xoq::test

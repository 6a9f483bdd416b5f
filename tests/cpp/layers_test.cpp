// The layering check over small trees: an include into a higher layer is refused with its place,
// one into the same or a lower layer passes. The cases pin the order of the layers that one
// subsystem reaching into another would break.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "run_command.hpp"

namespace vorn::fixture {
namespace {

struct LayerCase {
  std::string name;
  std::string file;     // the including file, below src/
  std::string included; // what it includes
  bool allowed = false;
};

class Layers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(Layers, IncludeFollowsTheOrder) {
  const LayerCase &c = GetParam();
  namespace fs = std::filesystem;
  const fs::path script = fs::path(VORN_TEST_DATA) / ".." / ".." / "scripts" / "check_layers";
  const fs::path src = fs::temp_directory_path() /
                       ("vorn_layers_" + std::to_string(::getpid()) + "_" + c.name) / "src";
  fs::remove_all(src.parent_path());
  fs::create_directories((src / c.file).parent_path());
  std::ofstream(src / c.file) << "#include <vector>\n\n#include \"" << c.included << "\"\n";
  const auto [status, output] =
      run_command("bash '" + script.string() + "' '" + src.string() + "'");
  fs::remove_all(src.parent_path());
  if (c.allowed) {
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "layering: 1 includes in order\n");
  } else {
    EXPECT_EQ(status, 1) << output;
    const std::string from = c.file.substr(0, c.file.find('/'));
    const std::string to = c.included.substr(0, c.included.find('/'));
    EXPECT_EQ(output, "src/" + c.file + ":3: \"" + c.included + "\": " + from +
                          "/ may not include from the higher layer " + to +
                          "/\nlayering: 1 of 1 includes break it\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Order, Layers,
    ::testing::Values(LayerCase{"opt_device", "opt/reuse.cpp", "device/route.hpp", false},
                      LayerCase{"device_opt", "device/pulse.cpp", "opt/transpile.hpp", true},
                      LayerCase{"device_emit", "device/cost.cpp", "emit/codegen.hpp", false},
                      LayerCase{"analysis_device", "analysis/observable_expect.cpp",
                                "device/route.hpp", true},
                      LayerCase{"opt_qir", "opt/opt.cpp", "qir/qis.hpp", true},
                      LayerCase{"ir_opt", "ir/ir.cpp", "opt/remap.hpp", false}),
    [](const auto &info) { return info.param.name; });

} // namespace
} // namespace vorn::fixture

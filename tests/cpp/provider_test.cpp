#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.hpp"
#include "driver/provider.hpp"
#include "file_fixture.hpp"
#include "ir/ir.hpp"
#include "program_builder.hpp"

namespace {

namespace build = vorn::build;
namespace provider = vorn::provider;
namespace driver = vorn::driver;
namespace diag = vorn::diag;
using build::boolean;
using build::gate;
using build::measure;
using build::real;
using build::val;
using vorn::build::num;
using vorn::ir::GateKind;
using vorn::ir::Op;
using vorn::ir::Profile;
using vorn::ir::Program;

Program straight(std::uint32_t qubits, std::vector<Op> ops, std::uint32_t results = 0) {
  return build::program(Profile::Base, {.qubits = qubits, .results = results},
                        {build::block(std::move(ops), build::ret())});
}

std::string job_of(std::string_view circuit, std::uint32_t qubits = 2) {
  return "{\"target\": \"simulator\", \"shots\": 100, \"name\": \"vorn\", \"input\": {\"format\": "
         "\"ionq.circuit.v0\", \"gateset\": \"qis\", \"qubits\": " +
         std::to_string(qubits) + ", \"circuit\": [" + std::string(circuit) + "]}}";
}

// ---- the job writer ----

struct WriterCase {
  const char *name;
  Program program;
  std::string expected; // the whole job, or the refusal
  bool refused = false;
};

void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class IonqWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(IonqWriter, WritesTheJobOrRefuses) {
  const auto &c = GetParam();
  const auto job = provider::ionq(c.program, "simulator", 100);
  if (c.refused) {
    ASSERT_FALSE(job) << *job;
    EXPECT_EQ(job.error(), c.expected);
  } else {
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(*job, c.expected);
  }
}

const char *const kAfterMeasure =
    "IonQ measures once at the end, so gates and resets cannot follow a measurement";

INSTANTIATE_TEST_SUITE_P(
    Cases, IonqWriter,
    testing::Values(
        WriterCase{"Empty", straight(0, {}), job_of("", 1)},
        WriterCase{"EveryNamedGate",
                   straight(2, {gate(GateKind::X, {}, {0}), gate(GateKind::Y, {}, {1}),
                                gate(GateKind::Z, {}, {0}), gate(GateKind::H, {}, {0}),
                                gate(GateKind::S, {}, {0}), gate(GateKind::T, {}, {0}),
                                gate(GateKind::Sdg, {}, {0}), gate(GateKind::Tdg, {}, {0}),
                                gate(GateKind::Sx, {}, {0}), gate(GateKind::Sxdg, {}, {0}),
                                gate(GateKind::I, {}, {1})}),
                   job_of(R"({"gate": "x", "target": 0}, {"gate": "y", "target": 1}, )"
                          R"({"gate": "z", "target": 0}, {"gate": "h", "target": 0}, )"
                          R"({"gate": "s", "target": 0}, {"gate": "t", "target": 0}, )"
                          R"({"gate": "si", "target": 0}, {"gate": "ti", "target": 0}, )"
                          R"({"gate": "v", "target": 0}, {"gate": "vi", "target": 0})")},
        WriterCase{"BellWithMeasurementsAndRecords",
                   straight(2,
                            {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0),
                             measure(1, 1), measure(1, 1), build::record_result(0),
                             build::message("done")},
                            2),
                   job_of(R"({"gate": "h", "target": 0}, )"
                          R"({"gate": "x", "target": 1, "controls": [0]})")},
        WriterCase{"Rotations",
                   straight(1, {gate(GateKind::Rz, {}, {0}, {real(0.25)}),
                                gate(GateKind::Rx, {}, {0}, {num(2)}),
                                gate(GateKind::Ry, {}, {0}, {real(M_PI / 2)}),
                                gate(GateKind::Rz, {}, {0}, {real(0.0)}),
                                gate(GateKind::Rz, {}, {0}, {real(-0.0)}),
                                gate(GateKind::Rx, {}, {0}, {boolean(true)}),
                                gate(GateKind::Ry, {}, {0}, {real(1e-7)})}),
                   job_of(R"({"gate": "rz", "target": 0, "rotation": 0.25}, )"
                          R"({"gate": "rx", "target": 0, "rotation": 2}, )"
                          R"({"gate": "ry", "target": 0, "rotation": 1.5707963267948966}, )"
                          R"({"gate": "rz", "target": 0, "rotation": 0}, )"
                          R"({"gate": "rz", "target": 0, "rotation": -0}, )"
                          R"({"gate": "rx", "target": 0, "rotation": 1}, )"
                          R"({"gate": "ry", "target": 0, "rotation": 0.0000001})",
                          1)},
        WriterCase{"SwapAndControlledSwap",
                   straight(3, {gate(GateKind::Swap, {}, {0, 1}), gate(GateKind::Swap, {2}, {1, 0}),
                                gate(GateKind::Z, {2, 0}, {1})}),
                   job_of(R"({"gate": "swap", "targets": [0, 1]}, )"
                          R"({"gate": "swap", "targets": [1, 0], "controls": [2]}, )"
                          R"({"gate": "z", "target": 1, "controls": [2, 0]})",
                          3)},
        WriterCase{"TwoBlocks",
                   build::program(Profile::Adaptive, {.qubits = 1},
                                  {build::block({}, build::br(1)), build::block({}, build::ret())}),
                   "IonQ runs straight line programs, without branches or loops", true},
        WriterCase{"ResetAtTheStart", straight(1, {build::reset(0), gate(GateKind::H, {}, {0})}),
                   kAfterMeasure, true},
        WriterCase{"IdentityAfterMeasurement",
                   straight(1, {measure(0, 0), gate(GateKind::I, {}, {0})}, 1), kAfterMeasure,
                   true},
        WriterCase{
            "R1EvenAsTheLastGate",
            straight(1, {gate(GateKind::H, {}, {0}), gate(GateKind::R1, {}, {0}, {real(0.5)})}),
            "IonQ has no `r1` gate, compile with --gates first", true},
        WriterCase{"Unitary", straight(1, {gate(GateKind::unitary({1, 0, 0, 1}), {}, {0})}),
                   "IonQ has no `unitary` gate, compile with --gates first", true},
        WriterCase{"XWithTwoTargets", straight(2, {gate(GateKind::X, {}, {0, 1})}),
                   "a gate needs one target, or two for swap", true},
        WriterCase{"AngleAtRunTime", straight(1, {gate(GateKind::Rz, {}, {0}, {val(0)})}),
                   "IonQ needs every angle at compile time", true},
        WriterCase{"AngleMissing", straight(1, {gate(GateKind::Ry, {}, {0})}),
                   "IonQ needs every angle at compile time", true},
        // NaN and the infinities have no JSON form: refused rather than written as bare words.
        WriterCase{"NaNAngle",
                   straight(1, {gate(GateKind::Rx, {}, {0},
                                     {real(std::numeric_limits<double>::quiet_NaN())})}),
                   "IonQ needs every angle to be a finite number", true},
        WriterCase{"InfiniteAngle",
                   straight(1, {gate(GateKind::Rz, {}, {0},
                                     {real(-std::numeric_limits<double>::infinity())})}),
                   "IonQ needs every angle to be a finite number", true}),
    [](const testing::TestParamInfo<WriterCase> &info) { return info.param.name; });

TEST(IonqWriter, EscapesTheTargetAsAJsonString) {
  const Program p = straight(1, {gate(GateKind::H, {}, {0})});
  const auto job = provider::ionq(p, "qpu\"x\\y\nz\x01\xff", 7);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(*job, "{\"target\": \"qpu\\\"x\\\\y\\nz\\u0001\xEF\xBF\xBD\", \"shots\": 7, "
                  "\"name\": \"vorn\", \"input\": {\"format\": \"ionq.circuit.v0\", "
                  "\"gateset\": \"qis\", \"qubits\": 1, \"circuit\": [{\"gate\": \"h\", "
                  "\"target\": 0}]}}");
}

TEST(IonqWriter, EscapedTargetReadsBackAsJson) {
  const std::string target = "a\"b\\c\nd";
  const auto job = provider::ionq(straight(1, {}), target, 1);
  ASSERT_TRUE(job) << job.error();
  const auto parsed = provider::Json::parse(*job);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto *t = parsed->find("target");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, provider::Json{target});
}

// ---- the JSON reader ----

using provider::Json;

Json arr(Json::Array items) { return Json{std::move(items)}; }
Json obj(Json::Object members) { return Json{std::move(members)}; }

struct ReadCase {
  const char *name;
  std::string text;
  std::optional<Json> value; // absent when `message` is expected
  std::string message = {};
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class JsonRead : public testing::TestWithParam<ReadCase> {};

TEST_P(JsonRead, ReadsOrReportsWhere) {
  const auto &c = GetParam();
  const auto got = Json::parse(c.text);
  if (c.value) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.value);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRead,
    testing::Values(
        ReadCase{
            "Nested",
            " {\"id\": \"j1\", \"a\": [true, false, null, -1.5e2, {}], \"b\": [], \"id\": 3}\n",
            obj({{"id", Json{"j1"}},
                 {"a", arr({Json{true}, Json{false}, Json{Json::Null{}}, Json{-150.0}, obj({})})},
                 {"b", arr({})},
                 {"id", Json{3.0}}})},
        ReadCase{"Escapes", R"("q\"\\\/\b\f\n\r\t\u00e9\u0041x")",
                 Json{"q\"\\/\b\f\n\r\t\xC3\xA9"
                      "Ax"}},
        ReadCase{"SurrogatePairGivesTwoReplacements", R"("\ud83d\ude00")",
                 Json{"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        ReadCase{"RawUtf8", "\"\xC3\xA9\"", Json{"\xC3\xA9"}},
        ReadCase{"PlusSign", "+5", Json{5.0}},
        ReadCase{"BareFractions", "[.5, 5., 1E2]", arr({Json{0.5}, Json{5.0}, Json{100.0}})},
        ReadCase{"BeyondTheDoubles", "[1e400, -1e400, 1e-400]",
                 arr({Json{std::numeric_limits<double>::infinity()},
                      Json{-std::numeric_limits<double>::infinity()}, Json{0.0}})},
        ReadCase{"ArrayStopsAfterTwo", "[1, 2", std::nullopt, "expected `,` or `]` at byte 5"},
        ReadCase{"ArrayTrailingComma", "[1,]", std::nullopt, "unexpected value at byte 3"},
        ReadCase{"MemberWithoutColon", "{\"a\" 1}", std::nullopt, "expected `:` at byte 5"},
        ReadCase{"MembersWithoutComma", "{\"a\": 1 \"b\": 2}", std::nullopt,
                 "expected `,` or `}` at byte 8"},
        ReadCase{"KeyNotAString", "{1: 2}", std::nullopt, "expected `\"` at byte 1"},
        ReadCase{"Nul", "nul", std::nullopt, "unexpected value at byte 0"},
        ReadCase{"LiteralByPrefix", "truex", std::nullopt,
                 "unexpected text after the JSON value at byte 4"},
        ReadCase{"TwoValues", "1 2", std::nullopt,
                 "unexpected text after the JSON value at byte 2"},
        ReadCase{"NotANumber", "1-2", std::nullopt, "unexpected value at byte 0"},
        ReadCase{"TwoSigns", "+-5", std::nullopt, "unexpected value at byte 0"},
        ReadCase{"LoneExponent", "[1, e5]", std::nullopt, "unexpected value at byte 4"},
        ReadCase{"Empty", " \n", std::nullopt, "the JSON ended early"},
        ReadCase{"EndsInsideArray", "[1, ", std::nullopt, "the JSON ended early"},
        ReadCase{"UnterminatedString", "\"abc", std::nullopt, "unterminated string"},
        ReadCase{"UnterminatedEscape", "\"ab\\", std::nullopt, "unterminated escape"},
        ReadCase{"ShortUnicodeEscape", "\"\\u12\"", std::nullopt, "short unicode escape"},
        ReadCase{"BadUnicodeEscape", "\"\\u12g4\"", std::nullopt, "bad unicode escape"},
        ReadCase{"InvalidUtf8", "\"a\xFF\"", std::nullopt, "invalid text"},
        ReadCase{"TruncatedUtf8", "\"\xC3\"", std::nullopt, "invalid text"}),
    [](const testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

TEST(JsonRead, ValueAndStringAdvanceThePosition) {
  const std::string_view text = "  [1] \"x\\ty\" tail";
  std::size_t pos = 0;
  const auto v = provider::value(text, pos);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, arr({Json{1.0}}));
  EXPECT_EQ(pos, 5u);
  const auto s = provider::string(text, pos);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, "x\ty");
  EXPECT_EQ(pos, 12u);
  EXPECT_EQ(provider::string(text, pos).error(), "expected `\"` at byte 13");
}

// A reply nested a million levels deep is refused with a message, not a stack overflow; the
// deepest accepted nesting still reads.
TEST(JsonRead, NestingIsCapped) {
  const std::size_t deep = 1'000'000;
  const auto refused = Json::parse(std::string(deep, '[') + std::string(deep, ']'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the JSON nests more than 256 levels deep at byte 256");
  const std::size_t cap = Json::kMaxDepth;
  // Objects count too: the 257th opening, an object's, is refused where it stands.
  std::string nested;
  for (std::size_t i = 0; i < cap; ++i)
    nested += "{\"k\": [";
  const auto too_deep = Json::parse(nested);
  EXPECT_EQ(too_deep.error(),
            "the JSON nests more than 256 levels deep at byte " + std::to_string(cap / 2 * 7));
  const auto ok = Json::parse(std::string(cap, '[') + std::string(cap, ']'));
  ASSERT_TRUE(ok) << ok.error();
  const Json *inner = &*ok;
  for (std::size_t i = 1; i < cap; ++i)
    inner = &inner->as<Json::Array>()->at(0);
  EXPECT_EQ(*inner, arr({}));
}

// ---- the client, against a stand-in service ----

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern "C" char **environ;

bool on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
      return true;
  return false;
}

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
  explicit EnvGuard(const char *name) : name_(name) {
    if (const char *v = std::getenv(name))
      old_ = v;
  }
  EnvGuard(const EnvGuard &) = delete;
  EnvGuard &operator=(const EnvGuard &) = delete;
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const std::string &value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

private:
  const char *name_;
  std::optional<std::string> old_;
};

using vorn::fixture::read_file;

void write_file(const fs::path &path, std::string_view text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable)
    fs::permissions(path, fs::perms::owner_all);
}

// The stub service of tests/data, started on 127.0.0.1 with a free port and stopped by its pid.
class Stub {
public:
  Stub(const fs::path &dir, const std::string &routes, const fs::path &watch) {
    const fs::path scenario = dir / "scenario.json";
    log_ = dir / "requests.jsonl";
    write_file(scenario, routes);
    write_file(log_, "");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = VORN_TEST_DATA "/ionq_stub.py";
    std::vector<std::string> args = {"python3", script,         scenario.string(), log_.string(),
                                     "--watch", watch.string(), "--lifetime",      "60"};
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the stub service");
    }
    // Its first line names the port; a stub that does not answer within 20 s is a failure.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out[0], POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0)
        continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0)
        break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("port "))
      throw std::runtime_error("the stub service did not report its port: " + line);
    port_ = std::stoi(line.substr(5));
  }
  Stub(const Stub &) = delete;
  Stub &operator=(const Stub &) = delete;
  ~Stub() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request the stub received, in order of arrival.
  std::vector<provider::Json> requests() const {
    std::vector<provider::Json> out;
    std::stringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      auto j = provider::Json::parse(line);
      if (!j)
        throw std::runtime_error("bad log line: " + line);
      out.push_back(std::move(*j));
    }
    return out;
  }
  // "METHOD PATH" of every request.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto &r : requests())
      out.push_back(*r.find("method")->as<Json::String>() + " " +
                    *r.find("path")->as<Json::String>());
    return out;
  }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_;
};

// A private folder per test: the stub's files at its top, the client's TMPDIR inside.
class IonqClient : public testing::Test {
protected:
  void SetUp() override {
    if (!on_path("curl") || !on_path("python3"))
      GTEST_SKIP() << "the client tests need curl and python3 on PATH";
    std::string name = (fs::temp_directory_path() / "vorn-provider-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
      throw std::runtime_error("mkdtemp");
    dir_ = name;
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    tmpdir_.set(tmp_.string());
    key_.set("secret-key");
    no_proxy_.set("127.0.0.1");
    url_.unset();
  }
  void TearDown() override {
    stub_.reset();
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  Stub &start(const std::string &routes) {
    stub_.emplace(dir_, routes, tmp_);
    url_.set(stub_->url());
    return *stub_;
  }

  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(tmp_))
      out.push_back(e.path().filename().string());
    return out;
  }

  std::expected<provider::Counts, std::string> submit(const Program &p,
                                                      std::chrono::milliseconds timeout = 10s) {
    return provider::submit(p, "simulator", 100, timeout,
                            [&](const std::string &line) { progress_.push_back(line); });
  }

  fs::path dir_, tmp_;
  EnvGuard tmpdir_{"TMPDIR"}, key_{"IONQ_API_KEY"}, url_{"VORN_IONQ_URL"}, no_proxy_{"NO_PROXY"},
      path_{"PATH"};
  std::optional<Stub> stub_;
  std::vector<std::string> progress_;
};

Program bell() {
  return straight(
      2, {gate(GateKind::H, {}, {0}), gate(GateKind::X, {0}, {1}), measure(0, 0), measure(1, 1)},
      2);
}

const std::string kSubmitted = "submitted job j1 to IonQ target simulator";

// Routes of a job j1 that completes at once with the given results.
std::string completed_with(const std::string &results) {
  return R"({"POST /jobs": [{"json": {"id": "j1"}}],
             "GET /jobs/j1": [{"json": {"status": "completed"}}],
             "GET /jobs/j1/results": [{"body": )" +
         results + "}]}";
}

struct ClientCase {
  const char *name;
  std::string routes;
  std::expected<provider::Counts, std::string> expected;
  std::vector<std::string> requests;
  std::vector<std::string> progress = {kSubmitted};
  std::chrono::milliseconds timeout = 10s;
};

void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }

class IonqClientCases : public IonqClient, public testing::WithParamInterface<ClientCase> {};

const std::vector<std::string> kFullRun = {"POST /jobs", "GET /jobs/j1", "GET /jobs/j1/results"};

TEST_P(IonqClientCases, SubmitsPollsAndCounts) {
  const auto &c = GetParam();
  Stub &stub = start(c.routes);
  const auto got = submit(bell(), c.timeout);
  if (c.expected) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.expected);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected.error());
  }
  EXPECT_EQ(stub.routes(), c.requests);
  EXPECT_EQ(progress_, c.progress);
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IonqClientCases,
    testing::Values(
        ClientCase{"Bell", completed_with(R"("{\"0\": 0.5, \"3\": 0.5}")"),
                   provider::Counts{{"00", 50}, {"11", 50}}, kFullRun},
        // 4 sets only the unmeasured qubit 2, so it joins 0; +5 reads as 5 (qubits 0 and 2);
        // 2^128 - 1 sets every bit; -1, x, "", a lone "+", 2^128 and a non-number are skipped.
        ClientCase{"KeysMergedAndSkipped",
                   completed_with(R"("{\"0\": 0.2, \"4\": 0.2, \"+5\": 0.3, \"-1\": 0.9, )"
                                  R"(\"x\": 0.9, \"\": 0.9, \"+\": 0.9, \"1\": \"a\", )"
                                  R"(\"340282366920938463463374607431768211456\": 0.9, )"
                                  R"(\"340282366920938463463374607431768211455\": 0.1}")"),
                   provider::Counts{{"00", 40}, {"10", 30}, {"11", 10}}, kFullRun},
        ClientCase{"RoundsEveryCountToZero", completed_with(R"("{\"0\": 0.004}")"),
                   std::unexpected("the provider returned no results"), kFullRun},
        ClientCase{"EmptyHistogram", completed_with(R"("{}")"),
                   std::unexpected("the provider returned no results"), kFullRun},
        ClientCase{"ResultsNotAnObject", completed_with(R"("[0.5, 0.5]")"),
                   std::unexpected("the provider sent results that are not a histogram"), kFullRun},
        ClientCase{"NumericId",
                   R"({"POST /jobs": [{"json": {"id": 7}}]})",
                   std::unexpected("the provider did not return a job id"),
                   {"POST /jobs"},
                   {}},
        ClientCase{"Failed",
                   R"({"POST /jobs": [{"json": {"id": "j1"}}],
                       "GET /jobs/j1": [{"json": {"status": "failed"}}]})",
                   std::unexpected("job j1 failed"),
                   {"POST /jobs", "GET /jobs/j1"}},
        ClientCase{"CanceledAfterRunning",
                   R"({"POST /jobs": [{"json": {"id": "j1", "status": "ready"}}],
                       "GET /jobs/j1": [{"json": {"status": "running"}},
                                        {"json": {"status": "canceled"}}]})",
                   std::unexpected("job j1 canceled"),
                   {"POST /jobs", "GET /jobs/j1", "GET /jobs/j1"},
                   {kSubmitted, "job j1 is running"}},
        ClientCase{"NoStatus",
                   R"({"POST /jobs": [{"json": {"id": "j1"}}],
                       "GET /jobs/j1": [{"json": {"state": "completed"}}]})",
                   std::unexpected("the provider sent a job without a status"),
                   {"POST /jobs", "GET /jobs/j1"}},
        // Polled at once and again two seconds later, when the second has passed.
        ClientCase{"StaysRunning",
                   R"({"POST /jobs": [{"json": {"id": "j1"}}],
                       "GET /jobs/j1": [{"json": {"status": "running"}}]})",
                   std::unexpected("job j1 did not finish within 1 seconds"),
                   {"POST /jobs", "GET /jobs/j1", "GET /jobs/j1"},
                   {kSubmitted, "job j1 is running", "job j1 is running"},
                   1s},
        ClientCase{"Unauthorized",
                   R"({"POST /jobs": [{"status": 401, "json": {"error": "bad key"}}]})",
                   std::unexpected("the provider refused the request: curl: (22) The requested "
                                   "URL returned error: 401 {\"error\": \"bad key\"}"),
                   {"POST /jobs"},
                   {}},
        // Text from the service reaches the terminal without control characters and cut to
        // 200 characters: a status cannot colour the line or forge one of its own.
        ClientCase{
            "StatusWithControlCharacters",
            R"({"POST /jobs": [{"json": {"id": "j1"}}],
                       "GET /jobs/j1": [{"json": {"status": "\u001b[31mrunning\nsubmitted job evil to IonQ target qpu\u009b"}},
                                        {"json": {"status": "canceled"}}]})",
            std::unexpected("job j1 canceled"),
            {"POST /jobs", "GET /jobs/j1", "GET /jobs/j1"},
            {kSubmitted,
             "job j1 is \uFFFD[31mrunning\uFFFDsubmitted job evil to IonQ target qpu\uFFFD"}},
        ClientCase{"LongStatus",
                   R"({"POST /jobs": [{"json": {"id": "j1"}}],
                       "GET /jobs/j1": [{"json": {"status": ")" +
                       std::string(100'000, 'r') + R"("}}, {"json": {"status": "failed"}}]})",
                   std::unexpected("job j1 failed"),
                   {"POST /jobs", "GET /jobs/j1", "GET /jobs/j1"},
                   {kSubmitted, "job j1 is " + std::string(200, 'r') + "…"}},
        ClientCase{
            "ErrorBodyWithControlCharacters",
            R"({"POST /jobs": [{"status": 500, "body": "\u001b]0;owned\u0007bad\r\nsubmitted job evil )" +
                std::string(300, 'e') + R"("}]})",
            std::unexpected("the provider refused the request: curl: (22) The requested "
                            "URL returned error: 500 \uFFFD]0;owned\uFFFDbad\uFFFD\uFFFDsubmitted "
                            "job evil " +
                            std::string(200 - 34, 'e') + "…"),
            {"POST /jobs"},
            {}},
        ClientCase{"ReplyNotJson",
                   R"({"POST /jobs": [{"body": "<html>"}]})",
                   std::unexpected("the provider sent a reply vorn cannot read: unexpected value "
                                   "at byte 0"),
                   {"POST /jobs"},
                   {}}),
    [](const testing::TestParamInfo<ClientCase> &info) { return info.param.name; });

const std::string kBellRoutes = completed_with(R"("{\"0\": 0.5, \"3\": 0.5}")");
const provider::Counts kBellCounts = {{"00", 50}, {"11", 50}};

std::string field(const provider::Json &request, std::string_view name) {
  const auto *v = request.find(name);
  return v != nullptr && v->as<Json::String>() != nullptr ? *v->as<Json::String>() : "(none)";
}

// The key travels on curl's standard input, escaped, so quotes and backslashes arrive intact;
// the job is the body, and the job file exists (private, with a fresh name) only during the POST.
TEST_F(IonqClient, SendsKeyBodyAndAPrivateJobFile) {
  const std::string key = "k\"ey\\ \"x";
  key_.set(key);
  Stub &stub = start(kBellRoutes);
  const auto got = submit(bell());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kBellCounts);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto &r : requests) {
    EXPECT_EQ(field(r, "authorization"), "apiKey " + key);
    EXPECT_EQ(field(r, "content_type"), "application/json");
  }
  EXPECT_EQ(field(requests[0], "body"), *provider::ionq(bell(), "simulator", 100));
  const auto &files = *requests[0].find("files")->as<Json::Array>();
  ASSERT_EQ(files.size(), 1u);
  const auto &file = *files[0].as<Json::Array>();
  const std::string name = *file[0].as<Json::String>();
  EXPECT_TRUE(name.starts_with("vorn-job-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  EXPECT_EQ(file[1], Json{static_cast<double>(S_IRUSR | S_IWUSR)});
  EXPECT_EQ(*requests[1].find("files"), Json{Json::Array{}});
  EXPECT_EQ(progress_, std::vector<std::string>{kSubmitted});
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

// Quotes and backslashes in the URL reach the service as they are, without ending the value.
TEST_F(IonqClient, RequestEscapesTheUrl) {
  Stub &stub = start(R"({"GET /a\"b\\c": [{"json": {"ok": [1, "x"]}}]})");
  const auto got = provider::request("GET", stub.url() + "/a\"b\\c", "k", std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got->find("ok"), arr({Json{1.0}, Json{"x"}}));
  EXPECT_EQ(stub.routes(), std::vector<std::string>{"GET /a\"b\\c"});
  const auto refused = provider::request("GET", stub.url() + "/a\r", "k", std::nullopt);
  EXPECT_EQ(refused.error(), "the URL must not contain control characters");
  EXPECT_EQ(stub.routes().size(), 1u);
}

TEST_F(IonqClient, EmptyKeyIsSent) {
  key_.set("");
  Stub &stub = start(kBellRoutes);
  const auto got = submit(bell());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(field(stub.requests().at(0), "authorization"), "apiKey ");
}

// The base address is used unchanged, a trailing slash included.
TEST_F(IonqClient, TrailingSlashGivesDoubleSlashes) {
  Stub &stub = start(R"({"POST //jobs": [{"json": {"id": "j1"}}],
                         "GET //jobs/j1": [{"json": {"status": "completed"}}],
                         "GET //jobs/j1/results": [{"json": {"0": 1}}]})");
  url_.set(stub.url() + "/");
  const auto got = submit(bell());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (provider::Counts{{"00", 100}}));
  EXPECT_EQ(stub.routes(),
            (std::vector<std::string>{"POST //jobs", "GET //jobs/j1", "GET //jobs/j1/results"}));
}

// A job id goes into later URLs: one with a quote and a line feed would add a curl directive
// that writes the reply to a file. It is refused before any further request.
TEST_F(IonqClient, JobIdWithQuoteAndLineFeedIsRefused) {
  const fs::path planted = dir_ / "pwned";
  Stub &stub =
      start(R"({"POST /jobs": [{"json": {"id": "j1\"\noutput = \")" + planted.string() + R"("}}],
                "GET /jobs/j1": [{"json": {"status": "completed"}}]})");
  const auto got = submit(bell());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the provider did not return a job id");
  EXPECT_EQ(stub.routes(), std::vector<std::string>{"POST /jobs"});
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(IonqClient, JobIdMustBeAPlainToken) {
  for (const std::string &id :
       std::vector<std::string>{"", "a/b", "j%201", std::string(129, 'a')}) {
    SCOPED_TRACE(id);
    Stub stub(dir_, R"({"POST /jobs": [{"json": {"id": ")" + id + R"("}}]})", tmp_);
    url_.set(stub.url());
    const auto got = submit(bell());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the provider did not return a job id");
  }
}

TEST_F(IonqClient, LongestPlainIdIsAccepted) {
  const std::string id = "A-z_09" + std::string(122, 'q');
  Stub &stub = start(R"({"POST /jobs": [{"json": {"id": ")" + id + R"("}}],
                         "GET /jobs/)" +
                     id + R"(": [{"json": {"status": "completed"}}],
                         "GET /jobs/)" +
                     id + R"(/results": [{"json": {"3": 1}}]})");
  const auto got = submit(bell());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (provider::Counts{{"11", 100}}));
  EXPECT_EQ(stub.routes().size(), 3u);
}

struct Refusal {
  const char *name;
  const char *variable; // set to `value` before the submission; "" for none
  std::string value;
  Program program;
  std::string message;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class IonqClientRefusals : public IonqClient, public testing::WithParamInterface<Refusal> {};

// Each refusal comes before any request and before the job file.
TEST_P(IonqClientRefusals, SendNothing) {
  const auto &r = GetParam();
  Stub &stub = start(kBellRoutes);
  std::optional<EnvGuard> guard;
  if (std::string_view(r.variable) == "IONQ_API_KEY (unset)") {
    key_.unset();
  } else if (*r.variable != '\0') {
    guard.emplace(r.variable);
    guard->set(std::string_view(r.variable) == "VORN_IONQ_URL" ? stub.url() + r.value : r.value);
  }
  const auto got = submit(r.program);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), r.message);
  EXPECT_EQ(stub.routes(), std::vector<std::string>{});
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
  EXPECT_EQ(progress_, std::vector<std::string>{});
}

Program measures_qubit(std::uint32_t q) {
  return straight(q + 1, {gate(GateKind::H, {}, {0}), measure(0, 0), measure(q, 1)}, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IonqClientRefusals,
    testing::Values(
        Refusal{"NoKey", "IONQ_API_KEY (unset)", "", bell(),
                "set IONQ_API_KEY to your IonQ API key to submit jobs"},
        Refusal{"KeyNotUtf8", "IONQ_API_KEY", "k\xFF", bell(),
                "set IONQ_API_KEY to your IonQ API key to submit jobs"},
        Refusal{"KeyWithLineFeed", "IONQ_API_KEY", "k\nurl = \"http://127.0.0.1:9\"", bell(),
                "IONQ_API_KEY must not contain control characters"},
        Refusal{"UrlWithLineFeed", "VORN_IONQ_URL", "\noutput = \"/tmp/x\"", bell(),
                "VORN_IONQ_URL must not contain control characters"},
        // Results name qubits by 128-bit keys: qubit 130 would read qubit 2's bit.
        Refusal{"Qubit130", "", "", measures_qubit(130),
                "IonQ results name qubits 0 to 127 only, and this program measures qubit 130"},
        Refusal{
            "NaNAngle", "", "",
            straight(1,
                     {gate(GateKind::Rz, {}, {0}, {real(std::numeric_limits<double>::quiet_NaN())}),
                      measure(0, 0)},
                     1),
            "IonQ needs every angle to be a finite number"},
        Refusal{"WriterRefusal", "", "",
                straight(1, {measure(0, 0), gate(GateKind::X, {}, {0})}, 1), kAfterMeasure}),
    [](const testing::TestParamInfo<Refusal> &info) { return info.param.name; });

TEST_F(IonqClient, Qubit127IsMeasured) {
  start(completed_with(R"("{\"170141183460469231731687303715884105728\": 1}")"));
  const auto got = submit(measures_qubit(127));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (provider::Counts{{"01", 100}}));
}

// The job file is created afresh, never through a link planted at the name a job would have had.
TEST_F(IonqClient, PlantedLinkIsNotFollowed) {
  const fs::path victim = dir_ / "victim";
  write_file(victim, "keep");
  const std::string link = "vorn-job-" + std::to_string(::getpid()) + ".json";
  fs::create_symlink(victim, tmp_ / link);
  start(kBellRoutes);
  const auto got = submit(bell());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp_ / link));
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{link});
}

TEST_F(IonqClient, UnwritableTmpdir) {
  start(kBellRoutes);
  tmpdir_.set((dir_ / "missing").string());
  const auto got = submit(bell());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cannot write the job: No such file or directory");
  EXPECT_EQ(stub_->routes(), std::vector<std::string>{});
}

// A service that does not answer holds a submission no longer than the time-out.
TEST_F(IonqClient, SilentServiceIsCutOff) {
  Stub &stub = start(R"({"POST /jobs": [{"json": {"id": "j1"}}],
                         "GET /jobs/j1": [{"json": {"status": "completed"}, "delay": 30}]})");
  const auto got = submit(bell(), 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("the provider refused the request: curl: (28) "))
      << got.error();
  EXPECT_EQ(stub.routes(), (std::vector<std::string>{"POST /jobs", "GET /jobs/j1"}));
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

TEST_F(IonqClient, CurlMissingFromPath) {
  start(kBellRoutes);
  fs::create_directory(dir_ / "bin");
  path_.set((dir_ / "bin").string());
  const auto got = submit(bell());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "cannot run curl, which vorn uses to reach the provider: No such file or directory");
  EXPECT_EQ(stub_->routes(), std::vector<std::string>{});
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

// A stand-in curl first on PATH.
// The user's .curlrc does not apply: one that writes the reply to a file and traces the request
// (the API key with it) into another changes nothing, and neither file appears.
TEST_F(IonqClient, UsersCurlrcIsIgnored) {
  const fs::path home = dir_ / "home";
  fs::create_directory(home);
  const fs::path swallowed = dir_ / "swallowed", trace = dir_ / "trace";
  write_file(home / ".curlrc",
             "output = \"" + swallowed.string() + "\"\ntrace-ascii = \"" + trace.string() + "\"\n");
  EnvGuard curl_home("CURL_HOME"), user_home("HOME");
  curl_home.set(home.string());
  user_home.set(home.string());
  start(kBellRoutes);
  const auto got = submit(bell());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kBellCounts);
  EXPECT_FALSE(fs::exists(swallowed));
  EXPECT_FALSE(fs::exists(trace));
}

void fake_curl(const fs::path &dir, std::string_view script) {
  fs::create_directory(dir / "bin");
  write_file(dir / "bin" / "curl", script, true);
}

// A curl that closes its input unread: the configuration (longer than a pipe holds, through a
// long key) cannot be delivered, which is an error and not a SIGPIPE that ends the process.
TEST_F(IonqClient, CurlThatStopsReadingGivesAnError) {
  start(kBellRoutes);
  fake_curl(dir_, "#!/bin/sh\nexec 0<&-\nexit 0\n");
  path_.set((dir_ / "bin").string() + ":" + std::getenv("PATH"));
  key_.set(std::string(100000, 'k')); // below the limit of one environment string
  const auto got = submit(bell());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cannot talk to curl: Broken pipe");
  EXPECT_EQ(stub_->routes(), std::vector<std::string>{});
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
}

// A curl that never ends is killed shortly after its own time limit.
TEST_F(IonqClient, HungCurlIsKilled) {
  fake_curl(dir_, "#!/bin/sh\nexec sleep 60\n");
  path_.set((dir_ / "bin").string() + ":" + std::getenv("PATH"));
  const auto got = provider::request("GET", "http://127.0.0.1:9/jobs", "k", std::nullopt, 100ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "curl failed: it was still running after 2.1 seconds");
}

// A curl that fills both of its output pipes before it reads its configuration (longer than a
// pipe holds): output, error and configuration must all move at once, or both sides wait forever.
TEST_F(IonqClient, OutputErrorAndConfigurationMoveTogether) {
  fake_curl(dir_, "#!/bin/sh\n"
                  "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                  "head -c 300000 /dev/zero | tr '\\0' o\n"
                  "cat > /dev/null\n"
                  "exit 22\n");
  path_.set((dir_ / "bin").string() + ":" + std::getenv("PATH"));
  const auto got = provider::request("GET", "http://127.0.0.1:9/jobs", std::string(300000, 'k'),
                                     std::nullopt, 10s);
  ASSERT_FALSE(got);
  // Both were read to their ends; what reaches the user is cut to 200 characters each.
  EXPECT_EQ(got.error(), "the provider refused the request: " + std::string(200, 'e') + "… " +
                             std::string(200, 'o') + "…");
}

// The driver's submit command: the counts come back as a tally; a failure is one error line.
struct SubmitCase {
  const char *name;
  std::string routes;
  std::uint8_t code;
  std::string out;
  std::string err;
};

void PrintTo(const SubmitCase &c, std::ostream *os) { *os << c.name; }

class IonqSubmitCommand : public IonqClient, public testing::WithParamInterface<SubmitCase> {};

TEST_P(IonqSubmitCommand, PrintsTheTallyOrTheError) {
  const auto &c = GetParam();
  start(c.routes);
  const std::vector<std::string> args = {"submit", "--shots", "100", "--color", "never"};
  const auto options = driver::parse_call(args, "a.ll");
  ASSERT_TRUE(options) << options.error();
  const std::string source = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\n"
                             "h q[0];\ncx q[0], q[1];\nmeasure q -> c;\n";
  driver::Output out;
  const auto code = driver::run_source(*options, diag::SourceFile("a.ll", source), nullptr, out);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, c.code);
  EXPECT_EQ(out.std_out, c.out);
  EXPECT_EQ(out.std_err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IonqSubmitCommand,
    testing::Values(SubmitCase{"Counts", completed_with(R"("{\"0\": 0.25, \"3\": 0.75}")"), 0,
                               "\nmeasurement over 100 shots on IonQ simulator:\n"
                               "  11        75   0.7500\n"
                               "  00        25   0.2500\n",
                               kSubmitted + "\n"},
                    SubmitCase{"Failed",
                               R"({"POST /jobs": [{"json": {"id": "j1"}}],
                       "GET /jobs/j1": [{"json": {"status": "failed"}}]})",
                               1, "", kSubmitted + "\nerror: job j1 failed\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

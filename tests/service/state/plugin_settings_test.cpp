/*
 * Checks two readers that turn JSON settings into small records, one with pipe and config, the
 * other with pipe_prefix. Each record may come as an object with named keys or as an array in
 * field order, and bad input must give an exact error text.
 */
#include <gtest/gtest.h>

#include "src/service/host_config.h"

namespace vexaloft_host_v2_lib::service {
namespace {

using nlohmann::json;

// Array items go by position with pipe first, so ["p","c"] gives pipe p and config c. The unknown
// key extra is ignored.
TEST(PluginSettings, ReadsObjectsAndArrays) {
  auto e = read_executor_config(json::parse(R"({"config":"config.yaml","pipe":"\\\\.\\pipe\\X","extra":1})"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->pipe, R"(\\.\pipe\X)");
  EXPECT_EQ(e->config, "config.yaml");
  auto a = read_executor_config(json::parse(R"(["p","c"])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pipe, "p");
  EXPECT_EQ(a->config, "c");
  auto s = read_session_config(json::parse(R"({"pipe_prefix":"pre\\\\"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pipe_prefix, "pre\\\\");
  EXPECT_EQ(read_session_config(json::parse(R"(["x"])"))->pipe_prefix, "x");
}

// Arrays of the wrong length have two wordings: too short names the struct and the count it needs,
// too long does not.
TEST(PluginSettings, ErrorsUseTheReadersWording) {
  struct Case {
    bool executor;
    std::string value;
    std::string want;
  } cases[] = {
      {false, R"({"pipe_prefix":5})", "invalid type: integer `5`, expected a string"},
      {false, R"({"pipe_prefix":null})", "invalid type: unit value, expected a string"},
      {false, R"({})", "missing field `pipe_prefix`"},
      {true, R"({"config":"c"})", "missing field `pipe`"},
      {true, R"({"pipe":"p"})", "missing field `config`"},
      {true, R"({"pipe":"p","config":true})", "invalid type: boolean `true`, expected a string"},
      {true, R"(["p"])", "invalid length 1, expected struct ExecutorConfig with 2 elements"},
      {true, R"(["p","c","x"])", "invalid length 3, expected fewer elements in array"},
      {true, R"([1.5,"c"])", "invalid type: floating point `1.5`, expected a string"},
      {false, R"([])", "invalid length 0, expected struct SessionConfig with 1 element"},
      {true, R"("text")", "invalid type: string \"text\", expected struct ExecutorConfig"},
      {false, R"(-3)", "invalid type: integer `-3`, expected struct SessionConfig"},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.value);
    // The error is read without a check first, so each case in the table has to be one that fails.
    const std::string got =
        c.executor ? read_executor_config(v).error().text() : read_session_config(v).error().text();
    EXPECT_EQ(got, c.want) << c.value;
  }
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::service

#include "brightloom/ai/provider_formats.h"

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_formats_internal.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/versioning.h"

namespace brightloom {
namespace {

ProviderRecord record_for(std::string base_url, std::string model = "gpt-4o", std::string format = "auto") {
  return Json{{"name", "自动识别"}, {"base_url", base_url}, {"model", model}, {"api_key", "sk-KEYMARKformat01"},
              {"api_format", format}};
}

std::string provider_error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProviderError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ApiFormatTest, KeysLabelsAndAliases) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"Anthropic Messages", "anthropic_messages"}, {"anthropic", "anthropic_messages"},
      {"MESSAGES", "anthropic_messages"},           {"gemini", "google_generate_content"},
      {"chat_completions", "openai_chat"},          {" openai chat completions ", "openai_chat"},
      {"Response", "openai_responses"},             {"completion", "openai_completions"},
      {"自动识别（推荐）", "auto"},                 {"foo", "auto"},
      {"", "auto"},                                 {Json(), "auto"},
  };
  for (const auto& [value, key] : cases) EXPECT_EQ(api_format_key(value), key) << value.dump();
  EXPECT_EQ(api_format_label(Json("chat")), "OpenAI Chat Completions");
  EXPECT_EQ(api_format_label(Json("google")), "Google Gemini GenerateContent");
  EXPECT_EQ(_configured_format(Json{{"model", "x"}}), "auto");
}

TEST(CandidateFormatsTest, ConfiguredFormatIsTriedAloneAndNeverCached) {
  FormatCache cache;
  const ProviderRecord record = record_for("https://relay.example/v1", "m", "openai_responses");
  EXPECT_EQ(_candidate_formats(record, cache), std::vector<std::string>{"openai_responses"});
  _remember_format(record, "openai_responses", cache);
  EXPECT_FALSE(cache.find(format_cache_key(record)));
}

TEST(CandidateFormatsTest, AutoOrderFollowsTheUrlKindAndCache) {
  FormatCache cache;
  const ProviderRecord plain = record_for("https://relay.example/v1/", "Model-A");
  EXPECT_EQ(_candidate_formats(plain, cache),
            (std::vector<std::string>{"openai_chat", "openai_responses", "openai_completions"}));
  _remember_format(plain, "openai_responses", cache);
  EXPECT_EQ(cache.find("https://relay.example/v1|model-a|auto"), "openai_responses");
  EXPECT_EQ(_candidate_formats(record_for("HTTPS://relay.example/v1", "model-a"), cache),
            (std::vector<std::string>{"openai_responses", "openai_chat", "openai_completions"}));

  const std::vector<std::pair<ProviderRecord, std::string>> preferred = {
      {record_for("https://relay.example/v1/completions"), "openai_completions"},
      {record_for("https://relay.example/v1/chat/completions"), "openai_chat"},
      {record_for("https://relay.example/v1/responses"), "openai_responses"},
      {record_for("https://relay.example/anthropic/v1/messages"), "anthropic_messages"},
      {record_for("https://api.anthropic.com"), "anthropic_messages"},
      {record_for("https://generativelanguage.googleapis.com/v1beta"), "google_generate_content"},
      {record_for("https://relay.example/v1/models/g:generateContent"), "google_generate_content"},
  };
  for (const auto& [record, first] : preferred) {
    const auto order = _candidate_formats(record, cache);
    EXPECT_EQ(order.front(), first) << record["base_url"];
    EXPECT_EQ(order.size(), first.rfind("openai", 0) == 0 ? 3u : 4u);
  }
  ProviderRecord claude = record_for("https://relay.example/v1");
  claude["name"] = "My Claude relay";
  EXPECT_EQ(_candidate_formats(claude, cache).front(), "anthropic_messages");

  // The detection hosts are settings: a loopback host can play Gemini.
  ProviderHosts hosts;
  hosts.google_host = "127.0.0.1";
  EXPECT_EQ(_candidate_formats(record_for("http://127.0.0.1:9/v1beta"), cache, hosts).front(), "google_generate_content");
}

TEST(EndpointTest, ReplacesKnownEndingsAndKeepsTheRest) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://h/v1/chat/completions", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions", "/responses", "https://h/v1/responses"},
      {"https://h/v1/chat/completions", "/completions", "https://h/v1/completions"},
      {"https://h/v1/completions/", "/completions", "https://h/v1/completions"},
      {"https://h/v1/responses", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h:8443/openai?api-version=2024-10-21", "/chat/completions",
       "https://h:8443/openai/chat/completions?api-version=2024-10-21"},
      {"https://h/v1/models/x:generateContent", "/responses", "https://h/v1/models/x/responses"},
  };
  for (const auto& [base, suffix, expected] : cases) EXPECT_EQ(_endpoint(base, suffix), expected) << base << suffix;
}

TEST(RequestPartsTest, ChatBodyHeadersAndModelRule) {
  const Json content = {{"symbol", "XAUUSDc"}, {"note", "黄金"}};
  RequestParts parts = _request_parts(record_for("https://relay.example/v1"), "openai_chat", "SYSTEM", content);
  EXPECT_EQ(parts.url, "https://relay.example/v1/chat/completions");
  EXPECT_EQ(parts.body, (Json{{"model", "gpt-4o"},
                              {"temperature", 0},
                              {"max_tokens", 4096},
                              {"messages",
                               {{{"role", "system"}, {"content", "SYSTEM"}},
                                {{"role", "user"}, {"content", R"({"symbol": "XAUUSDc", "note": "黄金"})"}}}},
                              {"response_format", {{"type", "json_object"}}}}));
  EXPECT_EQ(find_header(parts.headers, "Authorization"), "Bearer sk-KEYMARKformat01");
  EXPECT_EQ(find_header(parts.headers, "Content-Type"), "application/json");
  EXPECT_EQ(find_header(parts.headers, "User-Agent"), user_agent());
  // On the wire every non-ASCII character is escaped.
  const std::string wire = serialize_request_body(parts.body);
  EXPECT_NE(wire.find(R"(\"note\": \"\u9ec4\u91d1\")"), std::string::npos) << wire;
  for (unsigned char c : wire) ASSERT_LT(c, 0x80);

  for (const std::string model : {"o3-mini", "o1", "GPT-5.1", "gpt-5", "gpt-5-mini"}) {
    Json body = _request_parts(record_for("https://h/v1", model), "openai_chat", "p", content).body;
    EXPECT_EQ(body["max_completion_tokens"], 4096) << model;
    EXPECT_FALSE(body.contains("temperature") || body.contains("max_tokens")) << model;
  }
  for (const std::string model : {"gpt-4o", "o10", "gpt-50", "o3x"}) {
    Json body = _request_parts(record_for("https://h/v1", model), "openai_chat", "p", content).body;
    EXPECT_EQ(body["temperature"], 0) << model;
    EXPECT_EQ(body["max_tokens"], 4096) << model;
  }
  Json body = parts.body;
  apply_variant(body, "plain");
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_TRUE(body.contains("temperature"));
  apply_variant(body, "minimal");
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(format_variants("openai_chat"), (std::vector<std::string>{"structured", "plain", "minimal"}));
  EXPECT_EQ(format_variants("anthropic_messages"), std::vector<std::string>{"standard"});
}

TEST(RequestPartsTest, AzureHostsTakeTheApiKeyHeader) {
  RequestParts parts =
      _request_parts(record_for("https://myres.openai.azure.com/openai/v1"), "openai_responses", "p", Json::object());
  EXPECT_EQ(parts.url, "https://myres.openai.azure.com/openai/v1/responses");
  EXPECT_EQ(find_header(parts.headers, "api-key"), "sk-KEYMARKformat01");
  EXPECT_FALSE(find_header(parts.headers, "Authorization"));
  EXPECT_EQ(parts.body, (Json{{"model", "gpt-4o"}, {"instructions", "p"}, {"input", "{}"}, {"max_output_tokens", 4096}}));
}

TEST(RequestPartsTest, AnthropicCompletionsAndGemini) {
  const Json content = {{"a", 1}};
  RequestParts anthropic = _request_parts(record_for("https://api.anthropic.com", "claude-x"), "anthropic_messages", "S", content);
  EXPECT_EQ(anthropic.url, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(_request_parts(record_for("https://relay/v1/"), "anthropic_messages", "S", content).url, "https://relay/v1/messages");
  EXPECT_EQ(anthropic.body, (Json{{"model", "claude-x"},
                                  {"max_tokens", 4096},
                                  {"temperature", 0},
                                  {"system", "S"},
                                  {"messages", {{{"role", "user"}, {"content", R"({"a": 1})"}}}}}));
  EXPECT_EQ(find_header(anthropic.headers, "x-api-key"), "sk-KEYMARKformat01");
  EXPECT_EQ(find_header(anthropic.headers, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(find_header(anthropic.headers, "content-type"), "application/json");
  EXPECT_FALSE(find_header(anthropic.headers, "Authorization"));

  RequestParts completions = _request_parts(record_for("https://relay/v1"), "openai_completions", "S", content);
  EXPECT_EQ(completions.url, "https://relay/v1/completions");
  EXPECT_EQ(completions.body["prompt"], "S\n\n用户输入：\n{\"a\": 1}\n\n只返回JSON对象：");
  EXPECT_EQ(completions.body["temperature"], 0);
  EXPECT_EQ(completions.body["max_tokens"], 4096);

  RequestParts gemini =
      _request_parts(record_for("https://generativelanguage.googleapis.com/v1beta", "gemini-2.5-flash"),
                     "google_generate_content", "S", content);
  EXPECT_EQ(gemini.url, "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(find_header(gemini.headers, "x-goog-api-key"), "sk-KEYMARKformat01");
  EXPECT_EQ(gemini.url.find("key="), std::string::npos);
  EXPECT_EQ(gemini.body, (Json{{"systemInstruction", {{"parts", {{{"text", "S"}}}}}},
                               {"contents", {{{"role", "user"}, {"parts", {{{"text", R"({"a": 1})"}}}}}}},
                               {"generationConfig",
                                {{"temperature", 0}, {"maxOutputTokens", 4096}, {"responseMimeType", "application/json"}}}}));
  EXPECT_EQ(_request_parts(record_for("https://g/v1beta/models/gemini-2.5-flash", "other"), "google_generate_content", "S",
                           content)
                .url,
            "https://g/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(_request_parts(record_for("https://g/v1/models/m:generateContent", "other"), "google_generate_content", "S",
                           content)
                .url,
            "https://g/v1/models/m:generateContent");
  EXPECT_EQ(_request_parts(record_for("https://g/v1", "tuned/a b"), "google_generate_content", "S", content).url,
            "https://g/v1/models/tuned%2Fa%20b:generateContent");
}

TEST(RequestPartsTest, AnswerLimitIsClampedAndMustBeAnInteger) {
  const std::vector<std::pair<Json, int>> limits = {{8, 16}, {50000, 32768}, {"900", 900}, {1024.7, 1024}, {Json(), 4096}};
  for (const auto& [value, expected] : limits) {
    ProviderRecord record = record_for("https://h/v1");
    record["max_tokens"] = value;
    EXPECT_EQ(answer_token_limit(record), expected) << value.dump();
  }
  ProviderRecord bad = record_for("https://h/v1");
  bad["max_tokens"] = "lots";
  EXPECT_EQ(provider_error_text([&] { _request_parts(bad, "openai_chat", "p", Json::object()); }),
            "[AI配置错误] max_tokens必须是有效整数");
}

TEST(ExtractTextTest, EachFormatsAnswerShape) {
  EXPECT_EQ(_extract_text(Json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]})"),
                          "anthropic_messages"),
            "a\nb");
  EXPECT_EQ(_extract_text(Json::parse(R"({"output_text":"direct","output":[]})"), "openai_responses"), "direct");
  EXPECT_EQ(_extract_text(Json::parse(R"({"output_text":"","output":[{"content":[{"type":"output_text","text":"x"},
            {"type":"text","text":{"value":"y"}},{"type":"refusal","text":"no"}]}, 5]})"),
                          "openai_responses"),
            "x\ny");
  EXPECT_EQ(_extract_text(Json::parse(R"({"choices":[{"text":"t"}]})"), "openai_completions"), "t");
  EXPECT_EQ(_extract_text(Json::parse(R"({"id":"x"})"), "openai_completions"), "");
  EXPECT_EQ(_extract_text(Json::parse(R"({"candidates":[{"content":{"parts":[{"text":"g1"},{"text":"g2"}]}}]})"),
                          "google_generate_content"),
            "g1\ng2");
  EXPECT_EQ(_extract_text(Json::parse(R"({"candidates":[]})"), "google_generate_content"), "");

  const auto chat = [](const std::string& message) {
    return _extract_text(Json::parse(R"({"choices":[{"message":)" + message + "}]}"), "openai_chat");
  };
  EXPECT_EQ(chat(R"({"content":"c"})"), "c");
  EXPECT_EQ(chat(R"({"content":"","reasoning_content":"{\"a\":1}"})"), "{\"a\":1}");
  EXPECT_EQ(chat(R"({"content":null,"tool_calls":[{"function":{"arguments":"{\"b\":2}"}}]})"), "{\"b\":2}");
  EXPECT_EQ(chat(R"({"content":{"already":"object"}})"), (Json{{"already", "object"}}));
  EXPECT_EQ(chat(R"({"content":[{"type":"text","text":"p1"},"p2"]})"), "p1\np2");

  EXPECT_THROW(_extract_text(Json::parse(R"({"choices":["not an object"]})"), "openai_chat"), ProviderError);
  EXPECT_THROW(_extract_text(Json::parse(R"({"content":"text"})"), "anthropic_messages"), ProviderError);
  EXPECT_THROW(_extract_text(Json::parse(R"({"candidates":[{"content":[1]}]})"), "google_generate_content"), ProviderError);
}

TEST(JsonObjectTest, FindsTheObjectInModelText) {
  EXPECT_EQ(_json_object("```JSON\n{\"a\": 1}\n```"), (Json{{"a", 1}}));
  EXPECT_EQ(_json_object("Here is the plan: {\"b\": [1, 2]} hope it helps {\"c\": 3}"), (Json{{"b", {1, 2}}}));
  EXPECT_EQ(_json_object("[{\"d\": 4}, 5]"), (Json{{"d", 4}}));
  EXPECT_EQ(_json_object("  {\"e\": \"黄金\"}  "), (Json{{"e", "黄金"}}));
  EXPECT_EQ(provider_error_text([] { _json_object("[1, 2, 3]"); }),
            "[AI响应格式错误] AI返回内容不是有效JSON对象；当前模型可能不是文本生成模型，或服务商没有按要求返回文本JSON");
  EXPECT_EQ(provider_error_text([] { _json_object("{broken"); }).rfind("[AI响应格式错误]", 0), 0u);
  EXPECT_EQ(provider_error_text([] { _json_object(" \n "); }),
            "[AI空响应] AI服务未返回文本内容；可能是Gemini候选结果为空、代理中断或上游限流，程序将重试，不会执行交易");
}

TEST(JsonObjectTest, NestingBeyondTheAnswerBoundIsRefusedWherePlansStand) {
  auto nested = [](int depth) { return "{\"plan\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}"; };
  EXPECT_NO_THROW(_json_object(nested(kAnswerMaxDepth)));
  EXPECT_NO_THROW(_json_object("Plan: " + nested(kAnswerMaxDepth) + " and then " + std::string(500, '[')));
  for (const std::string& text : {nested(kAnswerMaxDepth + 1), "Plan: " + nested(30000) + " done", nested(100000)}) {
    EXPECT_EQ(provider_error_text([&] { _json_object(text); }), ANSWER_TOO_DEEP_ERROR) << text.size();
  }
  // A shallow object after deep prose is still found.
  EXPECT_EQ(_json_object(std::string(100, ']') + " {\"a\": 1}"), (Json{{"a", 1}}));
}

}  // namespace
}  // namespace brightloom

/*
 * Serves scripted AI answers to the trader client and records what it asked. An HTTP request is
 * identified by comparing its system text with the known prompt constants; that prompt selects the
 * reply queue, the recorded role and an optional action run before the answer. Decision-service
 * calls skip HTTP and reach a stub that records into the same list. Server threads and test
 * threads share the scripts and records under mutex_, which is not recursive, so helpers that lock
 * it must be called without it held.
 */
#include "support/trader_ai_fixture.h"

#include <array>
#include <utility>

#include "brightloom/pure_ai/prompts.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom::testing {
namespace {

namespace fs = std::filesystem;
namespace pa = brightloom::pure_ai;

constexpr std::string_view kApiKey = "sk-trader-fixture-0001";

struct PromptEntry {
  TraderPrompt prompt;
  std::string_view name;
  std::string_view role;
};

// Several prompts share one role, for example both AI4 prompts and the compact one. kOther must
// stay last, because entry_of() falls back to the last entry.
constexpr std::array<PromptEntry, 10> kPrompts = {{
    {TraderPrompt::kAi1, "ai1", "ai1"},
    {TraderPrompt::kScalpAi1, "scalp_ai1", "ai1"},
    {TraderPrompt::kAi2, "ai2", "ai2"},
    {TraderPrompt::kAi4Pending, "ai4_pending", "ai4"},
    {TraderPrompt::kAi4Position, "ai4_position", "ai4"},
    {TraderPrompt::kAi3Rolling, "ai3_rolling", "ai3"},
    {TraderPrompt::kAi3Daily, "ai3_daily", "ai3"},
    {TraderPrompt::kCompactAi2, "compact_ai2", "ai2"},
    {TraderPrompt::kCompactAi4, "compact_ai4", "ai4"},
    {TraderPrompt::kOther, "other", ""},
}};

const PromptEntry& entry_of(TraderPrompt prompt) {
  for (const PromptEntry& entry : kPrompts) {
    if (entry.prompt == prompt) return entry;
  }
  return kPrompts.back();
}

// Neutral answers that each prompt's contract admits.
Json default_answer(TraderPrompt prompt) {
  // Used when nothing is scripted for the prompt; kOther leaves the switch and gets the generic
  // object below.
  switch (prompt) {
    case TraderPrompt::kAi1:
      return {{"summary", "区间震荡"}, {"regime", "range"}, {"first_leg_direction", "NEUTRAL"}, {"confidence", 50}};
    case TraderPrompt::kScalpAi1:
    case TraderPrompt::kAi2:
    case TraderPrompt::kCompactAi2:
      return {{"action", "NO_TRADE"}, {"wait_minutes", 5}, {"confidence", 40}, {"reason", "等待确认"}};
    case TraderPrompt::kAi4Pending:
      return {{"action", "KEEP_PENDING"}, {"confidence", 60}, {"reason", "路径仍有效"}};
    case TraderPrompt::kAi4Position:
    case TraderPrompt::kCompactAi4:
      return {{"action", "HOLD"}, {"confidence", 60}, {"next_review_minutes", 5}, {"reason", "结构仍有效"}};
    case TraderPrompt::kAi3Rolling:
      return {{"latest_review", "无新问题"}, {"suggestions", Json::array()}, {"temporary_constraint", nullptr}};
    case TraderPrompt::kAi3Daily:
      return {{"trading_day", "2026-01-01"}, {"grade", "B"}, {"calibration_topics", Json::array()}};
    case TraderPrompt::kOther:
      break;
  }
  return {{"ok", true}};
}

Json provider_entry(const FakeAiProvider& fake, std::string model) {
  return Json{{"name", "fixture"},
              {"base_url", fake.base_url()},
              {"model", std::move(model)},
              {"api_key", std::string(kApiKey)},
              {"api_format", fake_format_key(fake.format())}};
}

}  // namespace

std::string_view trader_prompt_name(TraderPrompt prompt) { return entry_of(prompt).name; }
std::string_view trader_prompt_role(TraderPrompt prompt) { return entry_of(prompt).role; }

std::string_view trader_prompt_text(TraderPrompt prompt) {
  switch (prompt) {
    case TraderPrompt::kAi1: return pa::AI1_PROMPT;
    case TraderPrompt::kScalpAi1: return pa::SCALP_AI1_EXECUTION_PROMPT;
    case TraderPrompt::kAi2: return pa::AI2_PROMPT;
    case TraderPrompt::kAi4Pending: return pa::AI4_PENDING_PROMPT;
    case TraderPrompt::kAi4Position: return pa::AI4_PROMPT;
    case TraderPrompt::kAi3Rolling: return pa::AI3_ROLLING_PROMPT;
    case TraderPrompt::kAi3Daily: return pa::AI3_DAILY_PROMPT;
    case TraderPrompt::kCompactAi2: return pa::TRADER_AI2_COMPACT_PROMPT;
    case TraderPrompt::kCompactAi4: return pa::TRADER_AI4_COMPACT_PROMPT;
    case TraderPrompt::kOther: break;
  }
  return {};
}

// The whole text must be equal, so a known prompt with anything added to it counts as kOther, as
// does an empty text.
TraderPrompt trader_prompt_of(std::string_view system_text) {
  for (const PromptEntry& entry : kPrompts) {
    if (entry.prompt != TraderPrompt::kOther && trader_prompt_text(entry.prompt) == system_text) return entry.prompt;
  }
  return TraderPrompt::kOther;
}

// Members are initialised in declaration order, so provider_path_ and config_home_ can use
// data_root_, while the parameter has already been moved from.
TraderAiFixture::TraderAiFixture(fs::path data_root)
    : data_root_(std::move(data_root)),
      provider_path_(data_root_ / "private" / "provider.json"),
      config_home_("XDG_CONFIG_HOME", (data_root_ / "xdg").c_str()),
      main_(std::make_unique<FakeAiProvider>(FakeAiFormat::kOpenAiChat, "/v1", "fixture-model")),
      override_(std::make_unique<FakeAiProvider>(FakeAiFormat::kOpenAiChat, "/v1", "override-model")) {
  fs::create_directories(data_root_);
  for (auto [fake, name] : {std::pair{main_.get(), "provider"}, std::pair{override_.get(), "override"}}) {
    // Plain local copies are captured by value, because the loop's bindings end with each
    // iteration while the handler lives on.
    FakeAiProvider* served = fake;
    const std::string label = name;
    fake->server().on("POST", fake->endpoint_path(),
                      [this, served, label](const RecordedRequest& request) { return handle(*served, label, request); });
  }
  ProviderClientOptions options;
  options.data_root = data_root_;
  // Retry waits return at once, so back-off paths run without real delay.
  options.sleeper = [](double) {};
  // The client holds pointers to this fixture's members, so no copy of provider_ may be used after
  // the fixture is gone.
  options.backoff = &backoff_;
  options.format_cache = &format_cache_;
  options.decision_service = [this](const ProviderRecord&, const std::string& role, const std::string&,
                                    const Json& content, const AiRequestOptions&) {
    Json answer{{"_provider", "qorv"}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The script is merged over the base object, so it can also replace "_provider". It must be
      // a JSON object, or update() throws.
      if (auto it = qorv_answers_.find(role); it != qorv_answers_.end()) answer.update(it->second);
    }
    TraderAiRequest request;
    request.role = role;
    request.served_by = "qorv";
    request.content = content;
    // Called after the block above has released mutex_, since record() takes it again. The
    // request's prompt stays kOther.
    record(std::move(request));
    return answer;
  };
  provider_ = std::make_shared<ProviderClient>(std::move(options));
}

// The handlers use mutex_ and the script maps, which are declared after the servers and so
// destroyed before them; a server still running then would touch dead members.
TraderAiFixture::~TraderAiFixture() {
  main_->server().stop();
  override_->server().stop();
}

// Rewrites the whole file, so overrides from an earlier call do not carry over. With overrides
// {"ai1"}, that role gets the model "override-ai1" at the second fake and the others stay on the
// common provider.
void TraderAiFixture::save_settings(TraderAiMode mode, const std::set<std::string>& overrides, bool qorv_key) {
  Json provider = provider_entry(*main_, main_->model());
  Json advanced = Json::object();
  for (const std::string& role : overrides) advanced[role] = provider_entry(*override_, "override-" + role);
  provider["advanced"] = std::move(advanced);
  const char* mode_name = mode == TraderAiMode::kHybrid ? "hybrid" : mode == TraderAiMode::kQorv ? "qorv" : "regular";
  Json qorv{{"base_url", main_->base_url()}, {"model", "qorv-latest"}, {"api_key", ""}};
  // Mode qorv gets a key even when `qorv_key` is false.
  if (qorv_key || mode == TraderAiMode::kQorv) qorv["api_key"] = "qk-trader-fixture-0001";
  save_secret_json(provider_path_, Json{{"ai_provider_mode", mode_name}, {"provider", std::move(provider)},
                                        {"qorv", std::move(qorv)}});
}

void TraderAiFixture::answer(TraderPrompt prompt, Json object) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A queue of one entry repeats for good, because reply_for() keeps the last one.
  replies_[prompt] = {Reply{false, std::move(object), {}}};
}

// Adds behind whatever is there, including an object set by answer(): after answer(A) and
// enqueue(B) the requests get A, B, B.
void TraderAiFixture::enqueue(TraderPrompt prompt, Json object) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[prompt].push_back(Reply{false, std::move(object), {}});
}

void TraderAiFixture::fail(TraderPrompt prompt, FakeResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Repeats like answer(), but enqueueing an object afterwards makes it a single failure followed
  // by that object.
  replies_[prompt] = {Reply{true, Json(), std::move(response)}};
}

void TraderAiFixture::answer_qorv(std::string role, Json object) {
  std::lock_guard<std::mutex> lock(mutex_);
  qorv_answers_[std::move(role)] = std::move(object);
}

// Each client is new but shares provider_, so back-off and format-cache state carries over from
// one to the next.
pure_ai::AiClient TraderAiFixture::client() const { return pure_ai::AiClient(provider_path_, provider_, data_root_); }

std::vector<TraderAiRequest> TraderAiFixture::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t TraderAiFixture::count(TraderPrompt prompt) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  // Decision-service records are left out because their prompt is kOther by default and would
  // inflate that count.
  for (const TraderAiRequest& request : requests_) n += request.served_by != "qorv" && request.prompt == prompt;
  return n;
}

// Counts text requests and decision-service calls alike, unlike count().
std::size_t TraderAiFixture::count_role(std::string_view role) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const TraderAiRequest& request : requests_) n += request.role == role;
  return n;
}

std::size_t TraderAiFixture::total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Read from the servers' own counters, so decision-service calls, which total() includes, are
// absent here.
std::size_t TraderAiFixture::http_requests() const {
  return main_->server().request_count() + override_->server().request_count();
}

// Every HTTP request takes an entry, so a client's retry also moves the queue on. Queue [A, B]
// gives A, B, B.
TraderAiFixture::Reply TraderAiFixture::reply_for(TraderPrompt prompt) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = replies_.find(prompt);
  if (it == replies_.end() || it->second.empty()) return Reply{false, default_answer(prompt), {}};
  Reply reply = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

void TraderAiFixture::record(TraderAiRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
}

// Stays in force until replaced; an empty function turns it off, since handle() tests it before
// calling.
void TraderAiFixture::before_answer(TraderPrompt prompt, std::function<void()> action) {
  std::lock_guard guard(mutex_);
  before_answer_[prompt] = std::move(action);
}

FakeResponse TraderAiFixture::handle(const FakeAiProvider& fake, const std::string& served_by,
                                     const RecordedRequest& http) {
  // A body that is not a JSON object leaves the system text empty, so the request is still
  // recorded and answered as kOther.
  const Json body = Json::parse(http.body, nullptr, false);
  TraderAiRequest request;
  request.served_by = served_by;
  if (body.is_object()) {
    request.model = body.value("model", std::string());
    for (const Json& message : body.value("messages", Json::array())) {
      const std::string role = message.value("role", std::string());
      const std::string text = message.value("content", std::string());
      if (role == "system") request.system_text = text;
      // User text that is not valid JSON is stored as a discarded value. With several messages of
      // one role, the last one wins.
      if (role == "user") request.content = Json::parse(text, nullptr, false);
    }
  }
  request.prompt = trader_prompt_of(request.system_text);
  request.role = std::string(trader_prompt_role(request.prompt));
  // Chosen before the action runs, so an answer() made by that action affects only later requests.
  Reply reply = reply_for(request.prompt);
  // Copied first, because `request` is moved into the record on the next line.
  const TraderPrompt prompt = request.prompt;
  record(std::move(request));
  std::function<void()> action;
  {
    std::lock_guard guard(mutex_);
    // The action is copied under the lock and run outside it, so it may call the fixture's own
    // methods without deadlock. Its request is already recorded by then.
    if (auto it = before_answer_.find(prompt); it != before_answer_.end()) action = it->second;
  }
  if (action) action();
  return reply.raw ? reply.response : fake.model_text(reply.object.dump());
}

}  // namespace brightloom::testing

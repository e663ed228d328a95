/*
 * Replaces English explanations in AI outputs with Chinese translations for display, without
 * making the caller wait for the provider. A request first checks whether the text needs
 * translating, then looks under one mutex for a cached result, a running job or a back-off time.
 * If none applies and a slot is free, it reserves the slot and starts a thread, and meanwhile
 * returns the text as it is. The thread runs translate without the lock, then finish stores the
 * result or the back-off and frees the slot. A separate pair of functions localises keys and
 * protocol codes from fixed tables, with no provider involved.
 */
#include "brightloom/desktop/display_translation.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <utf8.h>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/desktop/display_text.h"

namespace brightloom {
namespace {

using Key = std::pair<std::string, std::string>;  // role, SHA-256 hex of the text

// A map that forgets its oldest entries first (by insertion).
template <class Value>
class InsertionMap {
 public:
  // The pointer refers into the map, so use it only under the lock that guards the map and before
  // the entry is erased or replaced.
  const Value* find(const Key& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  void put(const Key& key, Value value) {
    // Each held key stands in order_ exactly once. Replacing a value keeps the key's old place, so
    // to make an entry count as new, erase it first, as finish does for retry times.
    if (values_.insert_or_assign(key, std::move(value)).second) order_.push_back(key);
  }
  void erase(const Key& key) {
    if (values_.erase(key)) order_.erase(std::find(order_.begin(), order_.end(), key));
  }
  // Drops the oldest entries while more than `limit` are held.
  void keep_at_most(std::size_t limit) {
    while (values_.size() > limit && !order_.empty()) {
      values_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<Key, Value> values_;
  std::deque<Key> order_;
};

// Covers the common ideographs only. Chinese punctuation, kana and Hangul fall outside the range
// and count as neither CJK nor Latin.
bool is_cjk(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

// The code points of the text, invalid bytes read as U+FFFD.
std::u32string code_points(std::string_view text) {
  // Repaired first, because utf8to32 throws on invalid input.
  const std::string valid = valid_utf8(text);
  std::u32string out;
  utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

bool has_http(std::string_view text) {
  const std::string lowered = loose::lower(text);
  return lowered.find("http") != std::string::npos;
}

// Labels must stay distinct: localise writes them as keys of one object, where two equal labels
// would overwrite each other.
const std::map<std::string, std::string, std::less<>>& display_keys() {
  static const std::map<std::string, std::string, std::less<>> keys{
      {"action", "动作"},          {"direction", "方向"},
      {"confidence", "信心度"},      {"duration_minutes", "有效分钟"},
      {"pending_expiry_minutes", "挂单有效分钟"}, {"reason", "决策原因"},
      {"expected_path", "预计路径"},   {"cancel_if_below", "下破失效价"},
      {"cancel_if_above", "上破失效价"}, {"decision_evidence", "决策依据"},
      {"analysis_source", "分析来源"}, {"pending_orders", "挂单计划"},
      {"status", "状态"}};
  return keys;
}

const std::map<std::string, std::string, std::less<>>& display_codes() {
  static const std::map<std::string, std::string, std::less<>> codes{
      {"ALLOW_EA", "允许运行"},   {"PAUSE_EA", "暂停观察"},      {"SAFE_EXIT", "安全退出"},
      {"KEEP_PENDING", "保留挂单"}, {"CANCEL_PENDING", "撤销挂单"}, {"LONG", "做多"},
      {"SHORT", "做空"},         {"BOTH", "双向"},            {"NEUTRAL", "中性"},
      {"MARKET", "市价"},        {"LIMIT", "限价"}};
  return codes;
}

// Works through nested objects and arrays on a copy. Unlisted keys keep their name, and numbers,
// booleans and null pass unchanged. A string is replaced by a code word only if it matches
// entirely after trimming, in the same case; an empty string becomes the default visible text.
Json localise(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto label = display_keys().find(it.key());
      out[label == display_keys().end() ? it.key() : label->second] = localise(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(localise(item));
    return out;
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    auto word = display_codes().find(loose::trim(text));
    if (word != display_codes().end()) text = word->second;
    return display::visible_cn_text(text);
  }
  return value;
}

// reason and expected_path are also listed under their Chinese labels, so those two are still
// recognised in a payload whose keys _ai2_display_payload has already renamed.
bool is_explanation_field(std::string_view field) {
  static const std::set<std::string, std::less<>> fields{
      "reason",           "summary",           "evidence",          "expected_path",
      "analysis_source",  "counter_evidence",  "contrary_evidence", "decision_evidence",
      "reasoning_summary", "supporting_evidence", "integrated_reasoning", "invalidation_signals",
      "决策原因",          "预计路径"};
  return fields.count(field) > 0;
}

// Only the start of the role counts, because roles may carry a suffix: AI2:reason goes to ai2,
// while forecast falls to ai1.
std::string provider_role_of(std::string_view role) {
  const std::string upper = loose::upper(role);
  if (upper.rfind("AI2", 0) == 0) return "ai2";
  if (upper.rfind("AI4", 0) == 0) return "ai4";
  return "ai1";
}

}  // namespace

bool _needs_display_translation(const Json& value) {
  const std::string text = loose::trim(loose::text(value));
  if (text.find('[') != std::string::npos || has_http(text)) return false;
  const std::u32string points = code_points(text);
  if (points.size() < 12) return false;
  std::size_t latin = 0;
  std::size_t cjk = 0;
  for (char32_t c : points) {
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) ++latin;
    if (is_cjk(c)) ++cjk;
  }
  // With 10 CJK characters, 20 Latin letters are not enough, since 20 > 20 fails, but 21 are.
  // Mostly Chinese text with a few English terms is thus left alone.
  return latin >= 12 && latin > 2 * cjk;
}

Json _ai2_display_payload(const Json& value) {
  if (!value.is_object()) return value;
  return localise(value);
}

// Held by the translator and by each running job through a shared_ptr. The options are set in the
// constructor and then read without the lock, so they must not change later. `running` limits new
// jobs, while `alive` also covers the callback that follows a stored translation.
struct DisplayTranslator::Shared {
  DisplayTranslatorOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  InsertionMap<std::string> cache;
  InsertionMap<Clock::SteadyTime> retry_at;
  std::set<Key> pending;
  int running = 0;
  int alive = 0;  // threads not yet returned, refresh call included

  const Clock& clock() const { return options.clock ? *options.clock : system_clock(); }

  // The translation of `text`, or empty; never throws.
  std::string translate(const std::string& role, const std::string& text) {
    try {
      const std::filesystem::path path = options.provider_path ? options.provider_path() : std::filesystem::path();
      // Loaded anew for each translation, so a changed provider file takes effect with the next
      // one.
      const ProviderSettings settings = load_provider_settings(path, options.data_root);
      ProviderRecord record = provider_for_role(settings, provider_role_of(role), "assistant");
      for (const char* key : {"base_url", "model", "api_key"}) {
        // An incomplete provider record counts as a failed translation, so finish holds the text
        // back instead of letting each refresh read the settings again.
        if (normalize_provider_value(loose::member(record, key)).empty()) return {};
      }
      // One attempt per job: repeating is left to the back-off, so a failing provider does not
      // occupy a slot for several tries.
      record["request_attempts"] = 1;
      const double tokens = loose::finite_or(loose::member(record, "max_tokens"), 900.0);
      // Keeps the answer between 160 and 900 tokens: a setting of 4000 becomes 900, 50 becomes
      // 160, and an unreadable one takes 900.
      record["max_tokens"] = static_cast<std::int64_t>(std::clamp(tokens, 160.0, 900.0));
      AiRequestOptions request;
      request.timeout_seconds = 20.0;
      request.display_only = true;
      const Json content{{"role", role}, {"text", cut_characters(text, 1800)}};
      const Json answer = options.client->request_json(record, DISPLAY_TRANSLATION_PROMPT, content, request);
      const std::string translation = loose::trim(loose::text(loose::member(answer, "translation")));
      // An answer that merely echoes the text counts as a failure, so it is tried again later
      // rather than cached as a translation.
      if (character_count(translation) < 2 || translation == text) return {};
      return cut_characters(translation, 2200);
    } catch (const std::exception& error) {
      if (options.logger) options.logger->debug("Display translation skipped for {}: {}", role, error.what());
      return {};
    }
  }

  void finish(const Key& key, const std::string& translation) {
    {
      // Leaving `pending` and entering the cache or the retry list happen under one lock.
      // Otherwise another caller could find the key in none of them and start the same job again.
      std::lock_guard lock(mutex);
      pending.erase(key);
      running = std::max(0, running - 1);
      if (!translation.empty()) {
        // Makes room before the insert, so the cache holds at most 240 entries afterwards.
        cache.keep_at_most(DISPLAY_TRANSLATION_CACHE_LIMIT - 1);
        cache.put(key, translation);
        retry_at.erase(key);
      } else {
        const auto wait = std::chrono::duration_cast<Clock::SteadyTime::duration>(
            std::chrono::duration<double>(DISPLAY_TRANSLATION_RETRY_SECONDS));
        // Erased first so that the key moves to the newest place. The wait is the same for every
        // entry, so the ones dropped at the limit are those that would expire soonest.
        retry_at.erase(key);
        retry_at.put(key, clock().monotonic() + wait);
        retry_at.keep_at_most(DISPLAY_TRANSLATION_CACHE_LIMIT);
      }
    }
    // Called without the lock, so the callback may ask the translator for texts. It must not
    // throw, since an exception would leave the thread, and must not call wait_idle, which would
    // be waiting for this very thread.
    if (!translation.empty() && options.on_translated) options.on_translated();
    {
      std::lock_guard lock(mutex);
      --alive;
    }
    idle.notify_all();
  }
};

DisplayTranslator::DisplayTranslator(DisplayTranslatorOptions options) : shared_(std::make_shared<Shared>()) {
  if (!options.client) options.client = std::make_shared<ProviderClient>();
  if (!options.start_thread) {
    options.start_thread = [](const std::string& name, std::function<void()> work) {
      std::thread([name, work = std::move(work)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        work();
      }).detach();
    };
  }
  shared_->options = std::move(options);
}

std::string DisplayTranslator::_display_text_with_translation(std::string_view role, const Json& value,
                                                              std::string_view fallback) {
  const std::string text = display::visible_cn_text(value, fallback);
  if (!_needs_display_translation(text)) return text;
  // The hash keeps keys short whatever the length of the text. The role is part of the key, so the
  // same text under two roles is translated and cached separately.
  const Key key{std::string(role), sha256_hex(valid_utf8(text))};
  {
    // Checking and reserving share one lock, so two callers cannot both start the same job or pass
    // the thread limit together.
    std::lock_guard lock(shared_->mutex);
    if (const std::string* cached = shared_->cache.find(key)) return *cached;
    if (shared_->pending.count(key)) return text;
    if (const Clock::SteadyTime* until = shared_->retry_at.find(key); until && *until > shared_->clock().monotonic()) {
      return text;
    }
    // Nothing is queued when the slots are taken; the text is picked up only if a later call asks
    // for it again.
    if (shared_->running >= DISPLAY_TRANSLATION_THREADS) return text;
    shared_->pending.insert(key);
    ++shared_->running;
    ++shared_->alive;
  }
  // The job captures this copy rather than `this`, so it can finish after the translator is
  // destroyed.
  std::shared_ptr<Shared> shared = shared_;
  try {
    // Called without the lock, so a start_thread that runs the work at once on the caller's thread
    // does not deadlock in finish. It may throw only if the work was not started, or finish would
    // run twice.
    shared_->options.start_thread("ai-display-translate-" + std::string(role), [shared, key, text] {
      shared->finish(key, shared->translate(key.first, text));
    });
  } catch (const std::exception&) {
    // No thread was started, so finish runs here to give back the slot and set the back-off; the
    // caller still gets its text.
    shared_->finish(key, {});
  }
  return text;
}

Json DisplayTranslator::_translate_payload_fields(std::string_view role, const Json& value) {
  // `field` is the nearest object key. Arrays hand it on to their entries, so each string in an
  // evidence list is asked under {role}:evidence, while an object inside the list brings its own
  // keys.
  std::function<Json(const Json&, const std::string&)> walk = [&](const Json& item, const std::string& field) -> Json {
    if (item.is_object()) {
      Json out = Json::object();
      for (auto it = item.begin(); it != item.end(); ++it) out[it.key()] = walk(it.value(), it.key());
      return out;
    }
    if (item.is_array()) {
      Json out = Json::array();
      for (const Json& entry : item) out.push_back(walk(entry, field));
      return out;
    }
    if (item.is_string() && is_explanation_field(field)) {
      // With two jobs at a time, a payload with five English fields fills up over several calls;
      // the fields still waiting show their original text.
      return _display_text_with_translation(std::string(role) + ":" + field, item, "");
    }
    return item;
  };
  return walk(value, "");
}

int DisplayTranslator::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

bool DisplayTranslator::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // Tests `alive`, not `running`, because `running` already drops before on_translated is called.
  // Waiting does not stop new jobs from starting.
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->alive == 0; });
}

}  // namespace brightloom

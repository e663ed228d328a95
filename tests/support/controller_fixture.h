#pragma once
// A martingale controller on a temporary data folder: an in-memory venue (`FakeVenue`), a fake
// clock that the terminal waits advance, live trading (dry run off), the scripted AI client, a settings record on that folder,
// a recording stand-in for the terminal launcher and a logger whose lines tests can read.
//
// FakeVenue is safe to use from the controller's threads while a test scripts it.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "brightloom/martingale/controller.h"
#include "support/fake_ai_client.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom::testing {

class FakeVenue final : public martingale::MartingaleBridge {
 public:
  // The snapshot both readers return.
  void set_account(AccountState account);
  AccountState account() const;
  void set_market(std::optional<BrokerMarketSnapshot> market);
  // Answers of close_martingale_side in order; when none is queued the close succeeds.
  void queue_side_ack(Json ack);
  // Whether acknowledged() reports the close-all as accepted.
  void set_close_acknowledged(bool value);
  // A close-all on a flat account makes the terminal exit (the snapshot goes offline).
  void set_terminal_exits_when_flat(bool value);

  std::vector<MartingaleSideRequest> side_closes() const;
  std::vector<std::string> close_alls() const;  // the sessions they were sent for

  AccountState read_state() override;
  AccountState read_fresh_state() override;
  std::optional<BrokerMarketSnapshot> read_market(const std::string& expected_symbol = "",
                                                  double wait_seconds = 0.0) override;
  std::optional<BrokerMarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                        double wait_seconds = 3.0) override;
  BridgeAck place_martingale_pending(const std::string& bridge_session, const MartingalePendingOrder& order) override;
  BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                      const MartingaleSideRequest& request = {}) override;
  BridgeAck close_martingale_side(const std::string& bridge_session, const MartingaleSideRequest& request) override;
  bool supports(martingale::BridgeCapability capability) const override;
  std::string send_close_all(bool dry_run, const std::string& bridge_session) override;
  bool acknowledged(const std::string& command_id) override;

 private:
  mutable std::mutex mutex_;
  AccountState account_;
  std::optional<BrokerMarketSnapshot> market_;
  std::deque<Json> side_acks_;
  std::vector<MartingaleSideRequest> side_closes_;
  std::vector<std::string> close_alls_;
  bool close_acknowledged_ = false;
  bool terminal_exits_when_flat_ = true;
};

// Log lines of a test logger, "<level>|<message>".
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() const;
  std::size_t count(const std::string& level, const std::string& fragment) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

class ControllerFixture {
 public:
  ControllerFixture();

  // An online snapshot with a session: login, server "Demo-Server", USD, balance and equity 1000.
  AccountState account(const std::string& login = "51001") const;
  // A market of `symbol` whose newest M1 bar closed at the clock's now.
  BrokerMarketSnapshot market(const std::string& symbol = "XAUUSDc") const;
  void set_active_mode(const std::string& mode) const;
  // Moves the clock to a Beijing wall time.
  void set_beijing(int year, int month, int day, int hour, int minute = 0);
  // Queues an AI4 closing answer for the controller's closing analyzer (an error when `error`).
  void queue_closing_answer(Json answer, bool error = false);
  std::size_t closing_calls() const;

  martingale::ControllerOptions options();
  std::unique_ptr<martingale::Controller> make(std::string runtime_mode = "martingale");

  // Lines the recording launcher wrote, "<working folder>|<arguments>" per start, once `expected`
  // of them are there (or after a few seconds).
  std::vector<std::string> launches(std::size_t expected) const;

  TempDir tmp;
  ScopedEnv config_home;
  std::filesystem::path root;
  FakeClock clock;
  Config config;
  FakeVenue venue;
  std::shared_ptr<ScriptedAiClient> ai_client;
  std::shared_ptr<RecordingSink> sink;
  LoggerPtr logger;
  std::filesystem::path launcher_script;
  std::filesystem::path launcher_log;

 private:
  mutable std::mutex closing_mutex_;
  std::deque<std::pair<Json, bool>> closing_answers_;
  std::size_t closing_calls_ = 0;
};

}  // namespace brightloom::testing

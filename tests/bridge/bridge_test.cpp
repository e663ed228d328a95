/*
 * Drives the MT5 bridge against a fake terminal service, mostly through the files the two sides
 * exchange: status, command, ack, market and market symbol. A FakeMt5 ties together the bridge,
 * the service and a fake clock, and the steady() checks measure waits on that clock. A test
 * typically scripts the service's answer or publishes a file, calls the bridge, then checks both
 * the result and what was written or received. The cases build from status reads to commands,
 * close-all, market data and finally concurrent use. Scripts and accounts must be set before the
 * bridge call that is to meet them.
 */
#include "brightloom/bridge/bridge.h"

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/stop_token.h"
#include "support/fake_bridge_service.h"

namespace brightloom {
namespace {
namespace fs = std::filesystem;
using testing::AccountBuilder;
using testing::AckScript;
using testing::FakeMarket;
using testing::FakeMt5;
using testing::pure_ai_position;
using testing::read_file;

constexpr double kStart = 1700000000.0;  // FakeClock's default

// Gives the fake monotonic clock in seconds. Only the difference between two calls means anything,
// so tests take one value before a call and subtract it afterwards to see how long the bridge
// waited.
double steady(const FakeMt5& mt5) {
  return std::chrono::duration<double>(mt5.clock.monotonic().time_since_epoch()).count();
}

// Reads the command file straight from disk, so a test sees exactly what the bridge wrote,
// independent of what the service recorded as received.
Json command_file(const FakeMt5& mt5) { return read_json_object(mt5.bridge->paths().command); }

// Builds a status record by hand for raw writes. The extra text goes in just before the closing
// brace, so it must start with a comma, as in ,"positions":"many". The cast to an integer matters
// because std::to_string on a double would add six decimals to the timestamp.
std::string valid_status(const FakeMt5& mt5, const std::string& extra = "") {
  return "{\"terminal_id\":\"" + mt5.bridge->terminal_id() + "\",\"timestamp\":" +
         std::to_string(static_cast<long long>(kStart)) + ",\"login\":\"51001\",\"server\":\"Demo-Server\"," +
         "\"bridge_session\":\"session-1\"" + extra + "}";
}

// ---- account snapshot reads --------------------------------------------------------------------

TEST(BridgeState, HeartbeatLimitsOfTheTwoReads) {
  // The two reads apply different age limits to the same heartbeat. At 15 s the display read still
  // says online but is no longer command_ready, while the fresh read already says offline. At 21 s
  // the display read gives up too, so its limit lies between those two ages.
  FakeMt5 mt5;
  AccountState fresh = mt5.bridge->read_fresh_state();
  EXPECT_TRUE(fresh.online);
  EXPECT_TRUE(fresh.command_ready);
  EXPECT_EQ(fresh.login, "51001");
  EXPECT_EQ(fresh.bridge_session, "session-1");
  EXPECT_EQ(fresh.terminal_id, mt5.bridge->terminal_id());
  EXPECT_GT(fresh.heartbeat_revision, 0);
  EXPECT_EQ(fresh.bridge_protocol_version, 3);
  // A block the status does not carry has a different empty form per field: two_step is null,
  // while pure_ai is an empty object.
  EXPECT_TRUE(fresh.two_step.is_null());
  EXPECT_EQ(fresh.pure_ai, Json::object());

  mt5.service->publish_status(15.0);
  const AccountState display = mt5.bridge->read_state();
  EXPECT_TRUE(display.online);
  EXPECT_FALSE(display.command_ready);
  EXPECT_NEAR(display.heartbeat_age_seconds, 15.0, 0.01);
  EXPECT_FALSE(mt5.bridge->read_fresh_state().online);

  mt5.service->publish_status(21.0);
  EXPECT_FALSE(mt5.bridge->read_state().online);
}

// Strategy blocks reach the caller as the service published them, nested last-closed records
// included. Only a block of the wrong type is replaced: the string given for pure_ai comes back as
// an empty object, and the rest of the record stays usable.
TEST(BridgeState, OwnedBlocksPassThroughUnchanged) {
  testing::ClosedTrade trade;
  trade.commission = -0.07;
  trade.swap = -0.01;
  trade.close_time = 1700007000;
  trade.duration_minutes = 12.5;
  Json two_step = testing::two_step_position("SHORT", 0.01, 2351.0, 2350.2, 2355.0, 2345.0);
  two_step["last_closed"] = trade.to_json();
  testing::MartingaleSide long_side;
  long_side.positions = 2;
  long_side.volume = 0.03;
  // Set after two_step has taken its copy, so only the martingale record carries the tag. Its 18
  // characters come back as the first 12, "plan-0123456". As the whole block compares equal to the
  // one published, the cut happens in to_json() and not in the bridge.
  trade.plan_tag = "plan-0123456789abc";
  Json martingale = testing::martingale_ai_block(long_side, {}, 2350.1, 2350.3,
                                                 std::make_pair(testing::MartingaleSide{}, testing::MartingaleSide{}));
  martingale["hybrid_last_closed"] = trade.to_json();
  FakeMt5 mt5(AccountBuilder().two_step(two_step).martingale_ai(martingale).pure_ai("broken"));
  const AccountState state = mt5.bridge->read_fresh_state();
  EXPECT_EQ(state.two_step, two_step);
  EXPECT_EQ(state.two_step["last_closed"]["commission"], -0.07);
  EXPECT_EQ(state.martingale_ai, martingale);
  EXPECT_EQ(state.martingale_ai["hybrid_last_closed"]["plan_tag"], "plan-0123456");
  EXPECT_EQ(state.pure_ai, Json::object());
  // A copy is independent of the record it came from.
  AccountState copy = state;
  // Changing the copy must leave the first record alone. If the two shared their JSON, a caller
  // editing its own state would alter what another reader holds.
  copy.two_step["positions"] = 0;
  EXPECT_EQ(state.two_step["positions"], 1);
}

// The age normally comes from the published timestamp, and the file age steps in when that
// timestamp cannot be used. In the last case the timestamp is 4 s old and the file 9 s, and the
// result is 4, so a usable timestamp wins. A lead of 100 s is taken as clock skew and gives 0,
// while a lead of 600 s is rejected and the file's 3 s count instead.
TEST(BridgeState, HeartbeatAgeFallsBackToTheFileAge) {
  FakeMt5 mt5;
  struct Case {
    Json timestamp;
    double file_age;
    double expected_age;
  } cases[] = {
      {kStart + 600, 3.0, 3.0},  // ten minutes in the future
      {0, 5.0, 5.0},             // unknown publication time
      {kStart + 100, 7.0, 0.0},  // slightly ahead: age 0
      {kStart - 4, 9.0, 4.0},
  };
  for (const Case& c : cases) {
    mt5.service->set_account(AccountBuilder().set("timestamp", c.timestamp));
    mt5.service->publish_status(0.0, c.file_age);
    EXPECT_NEAR(mt5.bridge->read_fresh_state().heartbeat_age_seconds, c.expected_age, 0.01) << c.timestamp;
  }
}

// A status counts only if it parses to an object, names this terminal and has the expected field
// types. Both reads must refuse each variant, since a record accepted by either one could show
// another terminal's account.
TEST(BridgeState, ForeignTornAndGarbageFilesNeverCountAsOnline) {
  FakeMt5 mt5;
  const std::string foreign = "{\"terminal_id\":\"" + std::string(64, 'a') +
                              "\",\"timestamp\":1700000000,\"login\":\"1\",\"bridge_session\":\"s\"}";
  // The second record has no terminal_id at all, which is refused just like a foreign one. The
  // last is valid except for positions being text, which shows that one wrongly typed field spoils
  // the whole record.
  for (const std::string& bytes : {foreign, std::string("{\"login\":\"1\",\"bridge_session\":\"s\"}"), std::string(),
                                   std::string("{\"terminal_id\":\"x"), std::string("\x7f garbage"),
                                   std::string("[1,2,3]"), valid_status(mt5, ",\"positions\":\"many\"")}) {
    mt5.service->write_raw("status.json", bytes);
    EXPECT_FALSE(mt5.bridge->read_state().online) << bytes;
    EXPECT_FALSE(mt5.bridge->read_fresh_state().online) << bytes;
  }
  // A UTF-8 byte order mark in front of the JSON is tolerated; the same bytes without valid JSON
  // behind them would still fail.
  mt5.service->write_raw("status.json", "\xEF\xBB\xBF" + valid_status(mt5));
  EXPECT_TRUE(mt5.bridge->read_fresh_state().online);
  // A parse error right after a good read gives an empty record, not the held snapshot.
  EXPECT_TRUE(mt5.bridge->read_state().online);
  mt5.service->write_raw("status.json", "{torn");
  const AccountState after = mt5.bridge->read_state();
  EXPECT_FALSE(after.online);
  EXPECT_EQ(after.bridge_session, "");
}

// The display read reports a changed session only at the second online read that shows it, so one
// stray status does not flip the session. The delay applies while the last good snapshot is recent
// and the account is the same. Otherwise the new session is taken at the first read.
TEST(BridgeState, NewSessionOfTheSameAccountIsDebounced) {
  FakeMt5 mt5;
  EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-1");
  mt5.clock.advance(std::chrono::seconds(3));
  mt5.service->restart("session-2");
  EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-1");
  EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-2");

  // Alternating sessions never settle while the last good snapshot stays fresh.
  for (int i = 0; i < 3; ++i) {
    // Each round shows session-3 once and then session-2 again. The return to the settled session
    // drops the candidate, so session-3 starts from one sighting every round and never reaches
    // two. The 500 ms steps stay far below the age at which a new session is taken immediately.
    mt5.clock.advance(std::chrono::milliseconds(500));
    mt5.service->restart("session-3");
    EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-2");
    mt5.service->restart("session-2");
    EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-2");
  }

  // An offline read in between does not reset the count.
  mt5.service->restart("session-4");
  EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-2");
  // The first sighting of session-4 has already been counted. The 30 s heartbeat makes this read
  // offline, and the next online read is then the second sighting, which settles the session.
  mt5.service->publish_status(30.0);
  EXPECT_FALSE(mt5.bridge->read_state().online);
  mt5.service->publish_status(0.0);
  EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-4");

  // With the last good snapshot over 8 s old a new session is taken at once.
  mt5.clock.advance(std::chrono::seconds(9));
  mt5.service->restart("session-5");
  EXPECT_EQ(mt5.bridge->read_state().bridge_session, "session-5");

  // Another account is taken at once.
  mt5.service->set_account(AccountBuilder().login("77").session("session-6"));
  const AccountState other = mt5.bridge->read_state();
  EXPECT_EQ(other.login, "77");
  EXPECT_EQ(other.bridge_session, "session-6");
}

// When the status file cannot be read, the display read repeats the last good snapshot for a
// while. It clears command_ready on that copy, so a held state can be shown but not used to send.
// The fresh read does no such bridging.
TEST(BridgeState, FileErrorsAreBridgedFor12Seconds) {
  FakeMt5 mt5;
  ASSERT_TRUE(mt5.bridge->read_state().online);
  mt5.clock.advance(std::chrono::seconds(5));
  mt5.service->remove("status.json");
  const AccountState held = mt5.bridge->read_state();
  EXPECT_TRUE(held.online);
  EXPECT_EQ(held.bridge_session, "session-1");
  EXPECT_FALSE(held.command_ready);
  EXPECT_FALSE(mt5.bridge->read_fresh_state().online);
  // Now 5 + 8 = 13 s have passed since the last good read, beyond the 12 s limit. The result is a
  // default AccountState, with no login or session left over from the held one.
  mt5.clock.advance(std::chrono::seconds(8));
  const AccountState lapsed = mt5.bridge->read_state();
  EXPECT_FALSE(lapsed.online);
  EXPECT_EQ(lapsed, AccountState{});
}

// ---- commands ----------------------------------------------------------------------------------

TEST(BridgeCommands, SendCommandStampsAndFiltersTheRecord) {
  FakeMt5 mt5;
  mt5.service->set_default_ack(AckScript::none());
  // Moves the program's clock 2 s past the status timestamp, so the two possible sources of
  // created_at differ: 1700000000 from the status and 1700000002 from the clock. Without this step
  // the checks below could not tell them apart.
  mt5.clock.advance(std::chrono::seconds(2));
  const std::string id = mt5.bridge->send_command(
      "pure_ai_cancel", "session-1", Json{{"strategy_origin", "hybrid"}, {"_entry_budget_settings", "x"}});
  Json record = command_file(mt5);
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["command"], "pure_ai_cancel");
  EXPECT_EQ(record["bridge_session"], "session-1");
  EXPECT_EQ(record["terminal_id"], mt5.bridge->terminal_id());
  EXPECT_EQ(record["strategy_origin"], "hybrid");
  EXPECT_FALSE(record.contains("_entry_budget_settings"));
  EXPECT_EQ(record["created_at"], 1700000000) << "non-entry commands take the status timestamp";
  EXPECT_EQ(record["expires_at"], 1700000030);

  // An entry expires 30 s after its own stamp: 1700000002 + 30 = 1700000032. The fractional
  // pending_expiry_at is cut, not rounded, so 1700000123.9 becomes 1700000123. The dry run that
  // follows keeps the fraction.
  mt5.bridge->send_command("pure_ai_place", "session-1", Json{{"pending_expiry_at", 1700000123.9}});
  record = command_file(mt5);
  EXPECT_EQ(record["created_at"], 1700000002) << "entries take the program's clock";
  EXPECT_EQ(record["expires_at"], 1700000032);
  EXPECT_EQ(record["pending_expiry_at"], 1700000123);

  mt5.bridge->send_command("pure_ai_place", "session-1", Json{{"pending_expiry_at", 1700000123.9}, {"dry_run", true}});
  EXPECT_EQ(command_file(mt5)["pending_expiry_at"], 1700000123.9);

  // send_command throws when the session does not match, where execute reports the same condition
  // in its acknowledgement. Callers of the two need different error handling.
  try {
    mt5.bridge->send_command("pure_ai_cancel", "session-0");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "绑定的MT5会话已变化，命令未发送");
  }
  // The session name is right here, but a 9 s old heartbeat is already too old to send on.
  mt5.service->publish_status(9.0);
  EXPECT_THROW(mt5.bridge->send_command("pure_ai_cancel", "session-1"), OSError);
}

// Follows three kinds of answer through execute: a plain accept, a refusal that carries a broker
// success code, and a real rejection. Only the middle one sets requires_reconcile, because the
// order may exist at the broker even though the service did not confirm it.
TEST(BridgeCommands, ExecuteReturnsTheJudgedAcknowledgement) {
  FakeMt5 mt5;
  mt5.service->script(AckScript::accept(Json{{"position_ticket", 77},
                                             {"pure_ai", pure_ai_position("LONG", 0.02, 2350.0, 2350.4)}}));
  const Json order = {{"symbol", "XAUUSDc"}, {"side", "LONG"}, {"entry_type", "MARKET"}, {"volume", 0.02},
                      {"price", 2350.3},     {"stop_loss", 2345.0}, {"take_profit", 2360.0}};
  BridgeAck ack = mt5.bridge->execute("pure_ai_place", "session-1", order);
  EXPECT_TRUE(ack.success());
  EXPECT_EQ(ack.submission_state(), "ACCEPTED");
  EXPECT_EQ(ack.get("pure_ai")["positions"], 1);
  ASSERT_EQ(mt5.service->command_count(), 1u);
  EXPECT_EQ(mt5.service->last_command()->value("volume", 0.0), 0.02);

  // The service says no, the broker says yes: submitted, to be reconciled.
  mt5.service->script(AckScript::retcode_only(10009, Json{{"order_ticket", 5}}));
  ack = mt5.bridge->execute("pure_ai_place", "session-1", order);
  EXPECT_TRUE(ack.success());
  EXPECT_TRUE(ack.requires_reconcile());
  EXPECT_EQ(ack.submission_state(), "ACCEPTED_RECONCILE");

  mt5.service->script(AckScript::reject("invalid volume", 10014));
  ack = mt5.bridge->execute("pure_ai_place", "session-1", order);
  EXPECT_FALSE(ack.success());
  // The argument is the fallback text; the answer has an error of its own, so that one is
  // returned.
  EXPECT_EQ(ack.reason("MT5桥接拒绝命令"), "invalid volume");
  EXPECT_EQ(ack.mt5_retcode(), 10014);
}

// A wrong session and an outdated heartbeat give the same error code, so a caller cannot tell them
// apart by error() alone. Both are decided before writing, which is why the command count is zero
// and no command file exists.
TEST(BridgeCommands, StaleSessionOrOfflineBridgeSendsNothing) {
  FakeMt5 mt5;
  BridgeAck ack = mt5.bridge->execute("pure_ai_cancel", "session-0");
  EXPECT_FALSE(ack.success());
  EXPECT_EQ(ack.error(), "session_mismatch");
  EXPECT_EQ(ack.retcode_description(), "桥接会话已变化，命令未发送");
  mt5.service->publish_status(9.0);
  EXPECT_EQ(mt5.bridge->execute("two_step_close", "session-1", Json::object(), false).error(), "session_mismatch");
  // Lets the service catch up before counting, so a command written by mistake would be seen.
  mt5.service->settle();
  EXPECT_EQ(mt5.service->command_count(), 0u);
  EXPECT_FALSE(fs::exists(mt5.bridge->paths().command));
}

// A session_mismatch answer may lead to one more attempt, sent under the session now in the
// status. The blocks check the limits of that retry: one resend at most, the same login only, and
// none if the caller passes false.
TEST(BridgeCommands, SessionRetryResendsOnceToTheSameAccount) {
  {
    FakeMt5 mt5;
    mt5.service->script(AckScript::session_mismatch().restarting("session-2"));
    const BridgeAck ack = mt5.bridge->execute("pure_ai_cancel", "session-1");
    EXPECT_TRUE(ack.success());
    const auto commands = mt5.service->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["bridge_session"], "session-1");
    EXPECT_EQ(commands[1]["bridge_session"], "session-2");
    // The resend gets an id of its own, so an answer to the first attempt cannot be taken for an
    // answer to the second.
    EXPECT_NE(commands[0]["id"], commands[1]["id"]);
  }
  {
    FakeMt5 mt5;
    mt5.service->script(AckScript::session_mismatch().restarting("session-2"));
    // The second refusal also announces a newer session, yet it is returned to the caller. Two
    // commands in total is the ceiling, however often the terminal restarts.
    mt5.service->script(AckScript::session_mismatch().restarting("session-3"));
    const BridgeAck ack = mt5.bridge->execute("pure_ai_cancel", "session-1");
    EXPECT_FALSE(ack.success());
    EXPECT_EQ(ack.error(), "session_mismatch");
    EXPECT_EQ(mt5.service->command_count(), 2u);
  }
  {
    // Never resent to another login.
    FakeMt5 mt5;
    // The login changes from 51001 to 99 while the command is under way. Although the script is an
    // accept, the caller gets session_mismatch and the count stays at one.
    mt5.service->script(AckScript::accept().switching_account(AccountBuilder().login("99").session("session-9")));
    const BridgeAck ack = mt5.bridge->execute("pure_ai_cancel", "session-1");
    EXPECT_EQ(ack.error(), "session_mismatch");
    EXPECT_EQ(mt5.service->command_count(), 1u);
  }
  {
    // Trader entries may be resent once as well, to the new session of the same account.
    FakeMt5 mt5;
    mt5.service->script(AckScript::session_mismatch().restarting("session-2"));
    const Json order = {{"symbol", "XAUUSDc"}, {"side", "LONG"}, {"entry_type", "MARKET"}, {"volume", 0.01}};
    EXPECT_TRUE(mt5.bridge->execute("pure_ai_place", "session-1", order).success());
    const auto commands = mt5.service->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1]["bridge_session"], "session-2");
  }
  {
    // Callers that forbid the retry get the refusal as it came.
    FakeMt5 mt5;
    mt5.service->script(AckScript::session_mismatch().restarting("session-2"));
    const BridgeAck ack = mt5.bridge->execute("two_step_close", "session-1", Json::object(), false);
    EXPECT_EQ(ack.error(), "session_mismatch");
    EXPECT_EQ(mt5.service->command_count(), 1u);
  }
}

TEST(BridgeCommands, UnansweredCommandTimesOutAfter12Seconds) {
  FakeMt5 mt5;
  mt5.service->script(AckScript::none());
  const double before = steady(mt5);
  try {
    mt5.bridge->execute("pure_ai_cancel", "session-1");
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    // last_command() may be empty, so this check must come before it is dereferenced to build the
    // expected text, which ends with the id of the unanswered command.
    ASSERT_TRUE(mt5.service->last_command());
    EXPECT_EQ(std::string(e.what()), "MT5桥接命令超时：" + loose::text((*mt5.service->last_command())["id"]));
  }
  // The upper bound allows up to half a second beyond the 12 s limit, and the lower one makes sure
  // the bridge does not give up early.
  EXPECT_GE(steady(mt5) - before, 12.0);
  EXPECT_LT(steady(mt5) - before, 12.5);

  // A slow answer within the limit is fine.
  mt5.service->publish_status();
  mt5.service->script(AckScript::accept().after(5.0));
  EXPECT_TRUE(mt5.bridge->execute("pure_ai_cancel", "session-1").success());
}

// The bridge takes an answer only for an id it still remembers as its own. Of 257 ids the first
// has been pushed out, so waiting for it times out although a matching answer lies in the file.
// ids[1] is then the oldest of the 256 kept, and together with the newest it marks both ends of
// the range.
TEST(BridgeCommands, TheLast256CommandIdsAreRemembered) {
  FakeMt5 mt5;
  mt5.service->set_default_ack(AckScript::none());
  std::vector<std::string> ids;
  for (int i = 0; i < 257; ++i) ids.push_back(mt5.bridge->send_command("pure_ai_cancel", "session-1"));
  // Writes the ack file directly because the service is scripted to stay silent. The sessions and
  // terminal id are filled in correctly, which leaves the id as the only possible reason for a
  // refusal.
  auto answer = [&](const std::string& id) {
    mt5.service->write_raw("ack.json", loose::dump(Json{{"id", id},
                                                        {"command_session", "session-1"},
                                                        {"bridge_session", "session-1"},
                                                        {"terminal_id", mt5.bridge->terminal_id()},
                                                        {"success", true}}));
  };
  answer(ids.front());
  EXPECT_THROW(mt5.bridge->wait_ack(ids.front(), 0.3), TimeoutError);
  answer(ids[1]);
  EXPECT_EQ(mt5.bridge->wait_ack(ids[1], 0.3)["id"], ids[1]);
  answer(ids.back());
  EXPECT_EQ(mt5.bridge->wait_ack(ids.back(), 0.3)["id"], ids.back());
}

// Checks how the typed wrappers turn their structs into command fields, including values the
// caller left unset, and that a session_mismatch is handed back without a resend.
TEST(BridgeCommands, WrappersSendTheirNamedArgumentsWithoutRetry) {
  FakeMt5 mt5;
  MartingalePendingOrder order;
  order.symbol = "XAUUSDc";
  order.side = "LONG";
  order.entry_type = "LIMIT";
  order.volume = 0.02;
  order.price = 2340.5;
  order.plan_id = "plan-7";
  order.strategy_origin = "martingale";
  // The fraction is dropped on sending, giving 1700003600 below. The stop loss is left unset on
  // purpose and goes out as 0.0.
  order.pending_expiry_at = 1700003600.7;
  EXPECT_TRUE(mt5.bridge->place_martingale_pending("session-1", order).success());
  Json sent = *mt5.service->last_command();
  EXPECT_EQ(sent["command"], "martingale_ai_place");
  EXPECT_EQ(sent["plan_id"], "plan-7");
  EXPECT_EQ(sent["pending_expiry_at"], 1700003600);
  EXPECT_EQ(sent["stop_loss"], 0.0);
  EXPECT_EQ(sent["dry_run"], false);

  EXPECT_TRUE(mt5.bridge->cancel_martingale_pending("session-1").success());
  sent = *mt5.service->last_command();
  EXPECT_EQ(sent["command"], "martingale_ai_cancel");
  EXPECT_EQ(sent["side"], "");

  TwoStepStopLossSync sync;
  sync.symbol = "XAUUSDc";
  sync.position_ticket = 0;
  sync.position_identifier = 12345;
  sync.stop_loss = 2344.5;
  EXPECT_TRUE(mt5.bridge->sync_two_step_stop_loss("session-1", sync).success());
  sent = *mt5.service->last_command();
  EXPECT_EQ(sent["command"], "two_step_sync_sl");
  // Ticket and identifier travel as decimal text, not as JSON numbers. A ticket of 0 is still sent
  // as "0" and not left out.
  EXPECT_EQ(sent["position_ticket"], "0");
  EXPECT_EQ(sent["position_identifier"], "12345");

  // Gives the wrapper a new session it could resend to. The count rising by exactly one shows that
  // it does not.
  mt5.service->script(AckScript::session_mismatch().restarting("session-2"));
  const std::size_t before = mt5.service->command_count();
  EXPECT_FALSE(mt5.bridge->sync_martingale_stop_loss("session-1", {"XAUUSDc", "SHORT", 2360.0, "", false}).success());
  EXPECT_EQ(mt5.service->command_count(), before + 1);
}

// Prices are checked before anything is written. The same refusal shows up in three ways:
// command_price_refusal returns the text, execute returns a failed acknowledgement with nothing to
// reconcile, and send_command throws ValueError.
TEST(BridgeCommands, APriceTheTerminalCannotTakeIsRefusedAndNothingIsSent) {
  FakeMt5 mt5;
  const double inf = std::numeric_limits<double>::infinity();
  const Json entry{{"symbol", "XAUUSDc"}, {"side", "SHORT"}, {"entry_type", "LIMIT"}, {"volume", 0.01},
                   {"price", 2350.0},     {"stop_loss", 2360.0}, {"take_profit", 2330.0}};
  // Takes the arguments by value, so each case starts from an unchanged entry. Calls can be nested
  // to alter two keys.
  const auto with = [](Json arguments, const std::string& key, Json value) {
    arguments[key] = std::move(value);
    return arguments;
  };
  struct Case {
    std::string command;
    Json arguments;
  };
  // Prices must be finite numbers, and those a command requires must be above zero. Text such as
  // "2360" and null are refused, not converted. Which prices are required depends on the command:
  // pure_ai_modify with a stop of 0 is refused here, while one with a target of 0 is accepted
  // further down. Each layer is checked as well, so the second layer's 0.0 sinks the whole order.
  const std::vector<Case> refused = {
      {"pure_ai_place", with(entry, "take_profit", 0.0)},
      {"pure_ai_place", with(entry, "take_profit", 1e-300 * 1e-300)},  // a tiny decimal sent as a double: 0
      {"pure_ai_place", with(entry, "price", inf)},
      {"pure_ai_place", with(entry, "stop_loss", -1.0)},
      {"pure_ai_place", with(entry, "stop_loss", "2360")},
      {"pure_ai_place", with(entry, "stop_loss", nullptr)},
      {"two_step_place", with(entry, "stop_loss", 0.0)},
      {"martingale_ai_place", with(entry, "price", 0.0)},
      {"martingale_ai_place", with(entry, "take_profit", -inf)},
      {"pure_ai_modify", Json{{"ticket", 1}, {"stop_loss", 0.0}, {"take_profit", 2330.0}}},
      {"two_step_sync_sl", Json{{"symbol", "XAUUSDc"}, {"stop_loss", inf}}},
      {"martingale_ai_sync_tp", Json{{"side", "LONG"}, {"take_profit", 0.0}}},
      {"pure_ai_place", with(entry, "layers", Json::array({Json{{"price", 2351.0}}, Json{{"price", 0.0}}}))},
  };
  for (const Case& item : refused) {
    SCOPED_TRACE(item.command + " " + item.arguments.dump());
    EXPECT_EQ(command_price_refusal(item.command, item.arguments), std::string(kInvalidPriceText));
    const BridgeAck ack = mt5.bridge->execute(item.command, "session-1", item.arguments, false);
    EXPECT_FALSE(ack.success());
    EXPECT_EQ(ack.error(), kInvalidPriceText);
    EXPECT_FALSE(ack.requires_reconcile());
    EXPECT_THROW(mt5.bridge->send_command(item.command, "session-1", item.arguments), ValueError);
  }
  mt5.service->settle();
  EXPECT_EQ(mt5.service->command_count(), 0u);
  EXPECT_FALSE(fs::exists(mt5.bridge->paths().command));

  // A ladder order without its own stop or target, and a modify that keeps no target, read as none.
  const std::vector<Case> accepted = {
      {"pure_ai_place", entry},
      {"martingale_ai_place", with(with(entry, "stop_loss", 0.0), "take_profit", 0.0)},
      {"pure_ai_modify", Json{{"ticket", 1}, {"stop_loss", 2349.0}, {"take_profit", 0.0}}},
      {"pure_ai_cancel", Json{{"strategy_origin", "hybrid"}}},
  };
  for (const Case& item : accepted) {
    SCOPED_TRACE(item.command);
    EXPECT_FALSE(command_price_refusal(item.command, item.arguments).has_value());
    EXPECT_TRUE(mt5.bridge->execute(item.command, "session-1", item.arguments, false).success());
  }
  // Each accepted case reached the service exactly once, and none of the refused ones before them
  // added to the count.
  EXPECT_EQ(mt5.service->command_count(), accepted.size());
}

// Like the terminal, the fake refuses an order price or a stop between two ticks; a market entry's
// price is not the order's and passes.
TEST(BridgeCommands, TheTerminalRefusesPricesOffTheTickGrid) {
  // These prices are finite and above zero, so the bridge's own price check lets them through. The
  // refusal comes back as an answer, with a return code of its own for the order price and for the
  // stops.
  FakeMt5 mt5;
  const Json limit{{"symbol", "XAUUSDc"}, {"side", "SHORT"}, {"entry_type", "LIMIT"}, {"volume", 0.01},
                   {"price", 2350.0},     {"stop_loss", 2360.0}, {"take_profit", 2330.0}};
  const auto with = [](Json arguments, const std::string& key, Json value) {
    arguments[key] = std::move(value);
    return arguments;
  };
  const struct {
    Json arguments;
    std::string error;  // empty: accepted
    int retcode;
  } cases[] = {
      {with(limit, "price", 2350.005), "Invalid price", 10015},
      {with(limit, "stop_loss", 2360.004), "Invalid stops", 10016},
      {with(with(limit, "entry_type", "MARKET"), "price", 2350.005), "", 0},
      {limit, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const BridgeAck ack = mt5.bridge->execute("pure_ai_place", "session-1", c.arguments, false);
    EXPECT_EQ(ack.success(), c.error.empty());
    // Error text and return code are compared for refused orders only; the 0 in the accepted rows
    // is a filler that is never checked.
    if (!c.error.empty()) {
      EXPECT_EQ(ack.error(), c.error);
      EXPECT_EQ(ack.mt5_retcode(), c.retcode);
    }
  }
}

// A thread whose engine was asked to stop sends no command: the answer says so and nothing is written.
TEST(BridgeCommands, NothingIsSentFromAThreadWhoseEngineWasStopped) {
  FakeMt5 mt5;
  StopSource stop;
  // Ties the stop source to the current thread until the end of the test. It is declared after the
  // source and so destroyed before it, which keeps the source alive for as long as the scope
  // refers to it.
  ScopedRequestStop scope(stop);
  stop.request_stop();
  const BridgeAck ack = mt5.bridge->execute("pure_ai_cancel", "session-1", Json{{"strategy_origin", "hybrid"}});
  EXPECT_FALSE(ack.success());
  EXPECT_EQ(ack.error(), "engine_stopped");
  // The two senders throw, as they have no acknowledgement to return, whereas execute reports the
  // stop as an error code.
  EXPECT_THROW(mt5.bridge->send_command("pure_ai_cancel", "session-1", Json::object()), RequestStoppedError);
  EXPECT_THROW(mt5.bridge->send_close_all(false, "session-1"), RequestStoppedError);
  mt5.service->settle();
  EXPECT_EQ(mt5.service->command_count(), 0u);
  EXPECT_FALSE(fs::exists(mt5.bridge->paths().command));
}

// ---- close-all -----------------------------------------------------------------------------

TEST(BridgeCloseAll, CommandsWaitForTheCloseAllAnswer) {
  // send_close_all returns as soon as the command is written and leaves a reservation behind. A
  // later execute holds its own command back until the close-all is answered, here after 2 s, so
  // the close-all is not overwritten in the shared command file.
  FakeMt5 mt5;
  mt5.service->script(AckScript::accept().after(2.0).for_command("close_all"));
  const double before = steady(mt5);
  const std::string id = mt5.bridge->send_close_all(false, "session-1");
  const Json record = command_file(mt5);
  EXPECT_EQ(record["command"], "close_all");
  EXPECT_EQ(record["dry_run"], false);
  EXPECT_EQ(record["created_at"], 1700000000);
  // A close-all stays valid for 15 s after its stamp, half the 30 s of other commands.
  EXPECT_EQ(record["expires_at"], 1700000015);
  EXPECT_TRUE(mt5.bridge->close_reservation_active());

  EXPECT_TRUE(mt5.bridge->execute("pure_ai_cancel", "session-1").success());
  EXPECT_GE(steady(mt5) - before, 2.0);
  EXPECT_TRUE(mt5.service->terminal_stopped()) << "a flat close-all stops the terminal";
  EXPECT_EQ(mt5.bridge->instance_lock_state(), InstanceLockState::kNotHeld);
  const auto commands = mt5.service->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["id"], id);
  EXPECT_EQ(commands[1]["command"], "pure_ai_cancel");
  EXPECT_FALSE(mt5.bridge->close_reservation_active());
}

TEST(BridgeCloseAll, UnansweredReservationLapsesAfter15Seconds) {
  FakeMt5 mt5;
  // The wait below lasts 15 s, longer than a heartbeat stays usable for sending. Without automatic
  // heartbeats the cancel would be refused as offline once the reservation had lapsed.
  mt5.service->set_auto_heartbeat(true);
  mt5.service->script(AckScript::none().for_command("close_all"));
  const double before = steady(mt5);
  EXPECT_EQ(mt5.bridge->instance_lock_state(), InstanceLockState::kUnknown) << "the heartbeat decides";
  mt5.bridge->send_close_all(true, "session-1");
  EXPECT_EQ(command_file(mt5)["dry_run"], true);
  EXPECT_TRUE(mt5.bridge->execute("pure_ai_cancel", "session-1").success());
  EXPECT_GE(steady(mt5) - before, 15.0);
  EXPECT_EQ(mt5.service->command_count(), 2u);
}

// Moves the clock 3 s ahead of the status, so 1700000000 can only come from the status timestamp
// and 1700000003 only from the program's clock.
TEST(BridgeCloseAll, StampsWithTheStatusTimestampElseTheClock) {
  FakeMt5 mt5;
  mt5.service->set_default_ack(AckScript::none());
  mt5.clock.advance(std::chrono::seconds(3));
  mt5.bridge->send_close_all(false, "session-1");
  Json record = command_file(mt5);
  EXPECT_EQ(record["created_at"], 1700000000);
  EXPECT_EQ(record["expires_at"], 1700000015);
  std::vector<std::string> keys;
  // Collects the keys in stored order, so the comparison fixes their sequence in the record as
  // well as their presence.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "created_at", "dry_run", "bridge_session", "terminal_id",
                                            "expires_at"}));

  // No publication time: the program's clock, for close-all and other commands alike.
  mt5.service->set_account(AccountBuilder().set("timestamp", 0));
  // The first close-all is still unanswered, yet this one and the send_command after it are
  // stamped without any time passing. Neither waits for the reservation; that is done by execute.
  mt5.bridge->send_close_all(true, "session-1");
  EXPECT_EQ(command_file(mt5)["created_at"], 1700000003);
  mt5.bridge->send_command("pure_ai_cancel", "session-1");
  EXPECT_EQ(command_file(mt5)["expires_at"], 1700000033);
}

// acknowledged() is true only for a successful answer to the very id asked about. A rejection,
// another id or an unreadable ack file all give false, so false alone does not tell a refusal from
// an answer still to come.
TEST(BridgeCloseAll, AcknowledgedJudgesTheAnswer) {
  FakeMt5 mt5;
  std::string id = mt5.bridge->send_close_all(false, "session-1");
  mt5.service->settle();
  EXPECT_TRUE(mt5.bridge->acknowledged(id));
  EXPECT_FALSE(mt5.bridge->close_reservation_active());
  EXPECT_FALSE(mt5.bridge->acknowledged("another-id"));

  mt5.service->script(AckScript::reject("positions still open"));
  id = mt5.bridge->send_close_all(false, "session-1");
  mt5.service->settle();
  EXPECT_FALSE(mt5.bridge->acknowledged(id));
  EXPECT_FALSE(mt5.bridge->close_reservation_active()) << "any answer clears the reservation";

  mt5.service->write_raw("ack.json", "{broken");
  EXPECT_FALSE(mt5.bridge->acknowledged(id));

  // Close-all has its own message for a changed session, different from the one of send_command.
  try {
    mt5.bridge->send_close_all(false, "session-0");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "绑定的MT5会话已变化，全平命令未发送");
  }
}

// ---- market ------------------------------------------------------------------------------------

TEST(BridgeMarket, SymbolRequestsAreCheckedBeforeWriting) {
  FakeMt5 mt5;
  const fs::path request = mt5.bridge->paths().market_symbol;
  mt5.bridge->request_market_symbol("  XAUUSDc ");
  EXPECT_EQ(read_file(request), "{\"symbol\":\"XAUUSDc\",\"terminal_id\":\"" + mt5.bridge->terminal_id() + "\"}");
  // One character over the limit, a control character inside the name, blanks only, and nothing at
  // all. Each is dropped silently, with no error for the caller.
  for (const std::string& refused : {std::string(65, 'X'), std::string("XAU\tUSD"), std::string("   "), std::string()}) {
    // Clears the file of the previous request, which would otherwise make the existence check
    // meaningless.
    fs::remove(request);
    mt5.bridge->request_market_symbol(refused);
    EXPECT_FALSE(fs::exists(request)) << refused;
  }
  std::string chinese;
  // 64 characters of three UTF-8 bytes each make 192 bytes. A limit counted in bytes would refuse
  // this name.
  for (int i = 0; i < 64; ++i) chinese += "金";
  mt5.bridge->request_market_symbol(chinese);
  EXPECT_TRUE(fs::exists(request)) << "the limit counts characters";
}

TEST(BridgeMarket, ReadsTheRequestedSymbolWithUtcBars) {
  FakeMt5 mt5;
  FakeMarket market;
  // The broker's bar times run three hours ahead of UTC while the service declares an offset of 0.
  // The bridge must find the 10800 s itself and subtract them, so time + 10800 equals the broker's
  // own time_source below.
  market.broker_offset = 10800;
  market.declared_offset = 0;
  mt5.service->set_market(market);
  const auto snapshot = mt5.bridge->read_market(" XAUUSDc ", 1.0);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(mt5.service->market_requests().front(), "XAUUSDc");
  EXPECT_EQ(snapshot->symbol(), "XAUUSDc");
  EXPECT_EQ(snapshot->fields()["time_normalization"]["broker_utc_offset_seconds"], 10800);
  EXPECT_EQ(snapshot->fields()["time_normalization"]["source"], "broker_server_epoch");
  const std::int64_t age = snapshot->fields()["latest_bar_age_seconds"].get<std::int64_t>();
  EXPECT_GE(age, 29);
  EXPECT_LE(age, 31);
  EXPECT_EQ(snapshot->m1().size(), 120u);
  EXPECT_EQ(snapshot->m1().back().time + 10800, static_cast<std::int64_t>(snapshot->m1().back().time_source));
  EXPECT_EQ(snapshot->symbol_rules().contract_size, 100.0);
  EXPECT_EQ(snapshot->recent_ticks().size(), 20u);
  EXPECT_EQ(snapshot->fields()["source"], "MT5 Broker");

  // An unchanged file is neither parsed nor converted again; a new one is.
  const auto again = mt5.bridge->read_market();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->shared_bars(Timeframe::kM1), snapshot->shared_bars(Timeframe::kM1));
  // The same market is published again, so what forces new bars is the new file and not a change
  // in its content.
  mt5.service->publish_market(market);
  const auto republished = mt5.bridge->read_market();
  ASSERT_TRUE(republished);
  EXPECT_NE(republished->shared_bars(Timeframe::kM1), snapshot->shared_bars(Timeframe::kM1));
}

TEST(BridgeMarket, StaleMarketsWaitForAFreshOne) {
  FakeMt5 mt5;
  FakeMarket market;
  market.file_age = 11.0;
  mt5.service->publish_market(market);
  // With a wait of 0 the 11 s old market is judged once and refused.
  EXPECT_FALSE(mt5.bridge->read_market("", 0.0));

  FakeMarket fresh = market;
  fresh.file_age = 0.0;
  // Schedules a new market 1.5 s into a wait of at most 3 s. The read must return between those
  // two points, which shows that it keeps looking while it waits. The market is captured by value
  // because the callback runs later.
  mt5.service->at(kStart + 1.5, [fresh](testing::FakeBridgeService& service) { service.publish_market(fresh); });
  const double before = steady(mt5);
  const auto snapshot = mt5.bridge->read_market("", 3.0);
  ASSERT_TRUE(snapshot);
  EXPECT_LT(snapshot->number("quote_age_seconds").value(), 0.5);
  EXPECT_GE(steady(mt5) - before, 1.5);
  EXPECT_LT(steady(mt5) - before, 3.0);
}

// A market of another session, login, server or terminal ends the read immediately, even with 3 s
// allowed. This differs from a stale market, where waiting can help. The exact clock comparison
// proves that no time was spent.
TEST(BridgeMarket, ForeignSessionAccountOrOfflineGiveNothingAtOnce) {
  FakeMt5 mt5;
  auto with = [](auto change) {
    FakeMarket market;
    change(market);
    return market;
  };
  const FakeMarket cases[] = {
      with([](FakeMarket& m) { m.session = "session-0"; }),
      with([](FakeMarket& m) { m.login = "999"; }),
      with([](FakeMarket& m) { m.server = "Other-Server"; }),
      with([](FakeMarket& m) { m.terminal_id = std::string(64, 'b'); }),
  };
  for (const FakeMarket& market : cases) {
    mt5.service->publish_market(market);
    const double before = steady(mt5);
    EXPECT_FALSE(mt5.bridge->read_market("", 3.0));
    EXPECT_EQ(steady(mt5), before) << "no waiting";
  }
  mt5.service->publish_market(FakeMarket());
  ASSERT_TRUE(mt5.bridge->read_market());
  // The market file is still the good one just read; the 9 s old heartbeat alone is enough to
  // withhold it.
  mt5.service->publish_status(9.0);
  EXPECT_FALSE(mt5.bridge->read_market("", 3.0));
}

TEST(BridgeMarket, IncompleteTornAndGarbageMarketsAreSkipped) {
  FakeMt5 mt5;
  FakeMarket market;
  // Leaving out h1 makes the market unusable, while h4 and d1 may both be absent.
  market.omit_frames = {"h1"};
  mt5.service->publish_market(market);
  EXPECT_FALSE(mt5.bridge->read_market("", 0.3));
  market.omit_frames = {"h4", "d1"};
  mt5.service->publish_market(market);
  ASSERT_TRUE(mt5.bridge->read_market());
  const std::string good = read_file(mt5.bridge->paths().market);
  // Half a file stands for a write caught midway. The array parses as JSON but is refused because
  // it is not an object.
  for (const std::string& bytes : {good.substr(0, good.size() / 2), std::string(), std::string("garbage"),
                                   std::string("[]")}) {
    mt5.service->write_raw("market.json", bytes);
    EXPECT_FALSE(mt5.bridge->read_market("", 0.2)) << bytes.substr(0, 20);
  }
  mt5.service->write_raw("market.json", "\xEF\xBB\xBF" + good);
  EXPECT_TRUE(mt5.bridge->read_market());
}

// read_market may return a different symbol from the one asked for, so its callers must check
// symbol() themselves. read_trade_market makes that check and returns nothing.
TEST(BridgeMarket, AnotherSymbolIsReturnedButNotTraded) {
  FakeMt5 mt5;
  FakeMarket btc;
  btc.symbol = "BTCUSD";
  mt5.service->publish_market(btc);
  const auto snapshot = mt5.bridge->read_market("XAUUSDc", 0.5);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->symbol(), "BTCUSD");
  EXPECT_FALSE(mt5.bridge->read_trade_market("XAUUSDc", 0.5));
}

TEST(BridgeMarket, TradeMarketNeedsAnExecutableQuote) {
  FakeMt5 mt5;
  // A bid of 2350.3 above an ask of 2350.1 cannot be traded on, however recent the quote is.
  FakeMarket crossed;
  crossed.bid = 2350.3;
  crossed.ask = 2350.1;
  mt5.service->set_market(crossed);
  EXPECT_FALSE(mt5.bridge->read_trade_market("XAUUSDc", 1.0));

  FakeMarket old;
  // Six seconds separate the two reads: still good enough for read_market, which refuses at 11 s,
  // but too old for a trade.
  old.file_age = 6.0;
  mt5.service->set_market(old);
  EXPECT_TRUE(mt5.bridge->read_market("XAUUSDc"));
  EXPECT_FALSE(mt5.bridge->read_trade_market("XAUUSDc", 0.5));

  mt5.service->set_market(FakeMarket());
  // The lower-case name matches XAUUSDc, so the trade check ignores case.
  const auto snapshot = mt5.bridge->read_trade_market("xauusdc", 3.0);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->ask(), 2350.30);
}

// ---- threads -----------------------------------------------------------------------------------

TEST(BridgeThreads, ReadsAndCommandsFromSeveralThreads) {
  // Runs commands, status reads and market reads at once on one bridge. The command threads share
  // one command file and one ack file, so a lost, mixed-up or repeated command would show in the
  // totals at the end.
  FakeMt5 mt5;
  // Keeps the status current while the threads move the clock; a heartbeat that aged out would
  // make commands and online reads fail.
  mt5.service->set_auto_heartbeat(true);
  mt5.service->set_market(FakeMarket());
  std::atomic<int> accepted{0};
  std::atomic<int> online_reads{0};
  std::atomic<int> markets{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        if (mt5.bridge->execute("pure_ai_cancel", "session-1", Json{{"strategy_origin", "hybrid"}}).success()) ++accepted;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 8; ++i) {
      if (mt5.bridge->sync_martingale_take_profit("session-1", {"XAUUSDc", "LONG", 2360.0, "", false}).success()) {
        ++accepted;
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      if (mt5.bridge->read_state().online) ++online_reads;
      // The result is not used; the call only adds fresh reads that compete with the display reads
      // and the commands.
      mt5.bridge->read_fresh_state();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      // Alternates between asking for a symbol and taking whatever is there. A short wait may run
      // out under load, so the check below asks only for more than zero successes.
      if (mt5.bridge->read_market(i % 2 ? "XAUUSDc" : "", 0.2)) ++markets;
    }
  });
  // The lambdas hold references to the counters and to mt5, so the threads must end before the
  // totals are read and before the test returns.
  for (auto& thread : threads) thread.join();

  // Two threads with 12 cancels each and one with 8 syncs: 2 × 12 + 8 = 32. The same number of
  // received commands and of distinct ids shows that none was lost, resent or given a used id.
  EXPECT_EQ(accepted.load(), 32);
  EXPECT_EQ(online_reads.load(), 200);
  EXPECT_GT(markets.load(), 0);
  const auto commands = mt5.service->commands();
  EXPECT_EQ(commands.size(), 32u);
  std::set<std::string> ids;
  for (const Json& command : commands) ids.insert(loose::text(command["id"]));
  EXPECT_EQ(ids.size(), 32u);
}

}  // namespace
}  // namespace brightloom

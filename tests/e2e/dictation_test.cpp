// The whole road of one dictation, end to end: the shortcut shows the widget, the page starts
// the capture, the microphone's frames stream to the stand-in service, its display revisions
// are typed into the target window, and the stop (the shortcut, Enter or Escape) finishes the
// text, pastes the English text or presses Enter, and shows the result.
#include <gtest/gtest.h>

#include "dictation_fixture.h"

#include <regex>

namespace tervo::testing {
namespace {

namespace step = dev::step;
namespace msg = dev::msg;

// What the service makes of the speech, revision by revision, on both channels: the second
// revision extends the text, the third shortens its tail, the fourth inserts in the middle, and
// the fifth (after the end of the audio) adds the final punctuation.
const std::vector<std::string> kOriginal = {"Hyvää huo", "Hyvää huomenta kaikille ystäville", "Hyvää huomenta kaikille",
                                            "Hyvää huomenta teille kaikille", "Hyvää huomenta teille kaikille."};
const std::vector<std::string> kEnglish = {"Good mor", "Good morning to all my friends", "Good morning to all",
                                           "Good morning to you all", "Good morning to you all."};
// The first four revisions come while the audio streams, after this many frames.
constexpr std::size_t kRevisionAfterFrames[] = {12, 24, 36, 48};
constexpr double kSpeechSeconds = 2.5;

enum class Ending {
  Completed,
  CreditsExhausted,             // "session.error" after the audio's end
  CreditsCompletedAfterTheEnd,  // "session.completed" with the code, after the audio's end
  CreditsCompletedMidSpeech,    // "session.completed" with the code, while the audio streams
};

dev::StreamScript dictation_script(Ending ending) {
  dev::StreamScript script;
  auto& steps = script.steps;
  steps.emplace_back(step::WaitText{"session.start"});
  steps.emplace_back(step::SendText{msg::started()});
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string original_before = i == 0 ? "" : kOriginal[i - 1];
    const std::string english_before = i == 0 ? "" : kEnglish[i - 1];
    steps.emplace_back(step::WaitBinary{kRevisionAfterFrames[i]});
    steps.emplace_back(step::SendText{msg::partial(kOriginal[i])});
    steps.emplace_back(step::SendText{msg::display_change("original", i + 1, original_before, kOriginal[i])});
    steps.emplace_back(step::SendText{msg::display_change("english", i + 1, english_before, kEnglish[i])});
  }
  if (ending == Ending::CreditsCompletedMidSpeech) {
    steps.emplace_back(step::SendText{msg::terminal("session.completed", "credits_exhausted", "credits", 2.0)});
    return script;
  }
  steps.emplace_back(step::WaitText{"audio.end"});
  if (ending == Ending::CreditsExhausted) {
    steps.emplace_back(step::SendText{msg::terminal("session.error", "credits_exhausted")});
    return script;
  }
  if (ending == Ending::CreditsCompletedAfterTheEnd) {
    steps.emplace_back(step::SendText{msg::terminal("session.completed", "credits_exhausted", "credits", 2.5)});
    return script;
  }
  steps.emplace_back(step::SendText{msg::final_transcript(kOriginal[4])});
  steps.emplace_back(step::SendText{msg::display_change("original", 5, kOriginal[3], kOriginal[4])});
  steps.emplace_back(step::SendText{msg::display_change("english", 5, kEnglish[3], kEnglish[4])});
  steps.emplace_back(step::SendText{msg::result("original", std::nullopt)});
  // A pause before the completion, so that anything done before the end would show.
  steps.emplace_back(step::Delay{400ms});
  steps.emplace_back(step::SendText{msg::terminal("session.completed", std::nullopt, "audio_end", 3.2)});
  return script;
}

class Dictation : public DictationTest {
 protected:
  // Everything up to the widget listening, with the target in front.
  void begin(const std::string& mode, bool multiline_target, Ending ending = Ending::Completed) {
    service_->set_stream_script(dictation_script(ending));
    write_settings(mode);
    store_dev_key();
    start_app();
    open_target(multiline_target);
    press("shift+alt+space");
    ASSERT_TRUE(
        wait_log("capture started; target pid Some(" + std::to_string(target_->pid()) + ")"))
        << log();
  }

  // Speaks, and waits until the live text has been typed up to the fourth revision.
  void speak_until_typed(const SpeechSignal& speech, const std::function<void()>& while_listening = {}) {
    auto spoken = speak(speech);
    // The target reports its text once it has handled the keys that came together, so on a
    // busy machine it may show the third or fourth revision without the second.
    const auto typed_up_to_second = [](const std::string& line) {
      return std::any_of(std::begin(kOriginal) + 1, std::begin(kOriginal) + 4,
                         [&](const std::string& text) { return line == "text " + TargetWindow::hex(text); });
    };
    ASSERT_TRUE(target_->wait_for(typed_up_to_second, 30s)) << target_->text();
    if (while_listening) while_listening();
    ASSERT_TRUE(target_->wait_for_text(kOriginal[3], 30s)) << target_->text();
    const auto played = spoken.get();
    ASSERT_EQ(played.status, 0) << played.out;
    EXPECT_EQ(widget_state(), "listening");
  }

  dev::StreamRecord stream() {
    auto record = service_->wait_for_stream_end(0, 20s);
    EXPECT_TRUE(record.has_value()) << "the stream never ended";
    return record.value_or(dev::StreamRecord{});
  }
};

TEST_F(Dictation, NativeModeTypesTheOriginalTextAndTheShortcutStopsIt) {
  begin("native", false);
  const SpeechSignal speech = make_speech_signal(kSpeechSeconds);
  speak_until_typed(speech, [&] {
    EXPECT_EQ(widget_state(), "listening");
    // Placed at the bottom of the screen (1920 x 1080 under openbox), centred, 6 pixels
    // above the edge, and still there once the page has fitted the window to itself.
    EXPECT_TRUE(eventually([&] { return app_.widget_at_rest(); })) << app_.window("widget");
    const Json widget = app_.window("widget");
    EXPECT_EQ(widget["x"].get<int>() + widget["width"].get<int>() / 2, 960) << widget;
    EXPECT_EQ(widget["y"].get<int>() + widget["height"].get<int>(), 1080 - 6) << widget;
    screenshot("widget-listening", "widget", false);
  });
  press("shift+alt+space");

  ASSERT_TRUE(shows_result("done", "Done"));
  screenshot("widget-done");
  EXPECT_TRUE(eventually([&] { return !widget_visible(); }, 30s)) << "the widget stayed";

  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), kOriginal[4]);
  EXPECT_EQ(target_->count("activate"), 0);
  EXPECT_TRUE(enter_reaches_the_target());
  expect_streamed_speech(stream(), "native", speech);
  // The session connects while the microphone starts, so the capture's line may come before
  // or after the first two of the session's.
  EXPECT_TRUE(log_has_in_order({"launch " TERVO_E2E_VERSION "; typing allowed true", "live: connected in ",
                                "live: started in ", "live: first original text "}));
  EXPECT_TRUE(log_has_in_order({"launch " TERVO_E2E_VERSION "; typing allowed true",
                                "capture started; target pid Some(" + std::to_string(target_->pid()) + ")",
                                "live: first original text ", "live: session.completed, 1 finals, billed Some(3.2) s",
                                "live: ended, completed true, reason audio_end"}));
  EXPECT_TRUE(log_holds_no_secret());
}

TEST_F(Dictation, EnterStopsAndReachesTheTargetOnlyAfterTheCompletedEnd) {
  begin("native", false);
  const SpeechSignal speech = make_speech_signal(kSpeechSeconds);
  speak_until_typed(speech);
  press("Return");

  ASSERT_TRUE(shows_result("done", "Done"));
  const auto enter = target_->wait_for([](const std::string& line) { return line == "activate"; }, 20s);
  ASSERT_TRUE(enter.has_value()) << "Enter never reached the target";
  const auto final_text = target_->wait_for_text(kOriginal[4], 20s);
  ASSERT_TRUE(final_text.has_value()) << target_->text();
  EXPECT_LT(*final_text, enter->at) << "Enter came before the text was finished";
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->count("activate"), 1) << "the user's own Enter reached the target too";

  const auto record = stream();
  const auto completed = std::find_if(record.sent.begin(), record.sent.end(), [](const dev::ServerMessage& m) {
    return m.text.find("session.completed") != std::string::npos;
  });
  ASSERT_NE(completed, record.sent.end());
  EXPECT_LT(completed->at, enter->at) << "Enter came before the service completed the dictation";
  expect_streamed_speech(record, "native", speech);
  EXPECT_TRUE(log_has_in_order({"live: ended, completed true, reason audio_end", "press enter: Ok(())"}));
  EXPECT_TRUE(log_holds_no_secret());
}

// With the product's microphone buffers and with shorter ones: those bring the end of the
// speech, the final text and its typing closer to the stop, when the shortcut's key may still be
// down.
class DictationBuffers : public Dictation, public ::testing::WithParamInterface<int> {};

TEST_P(DictationBuffers, BothModePastesTheEnglishTextBelowAndGivesTheClipboardBack) {
  app_.environment["TERVO_TEST_MIC_BUFFER_MS"] = std::to_string(GetParam());
  service_->set_stream_script(dictation_script(Ending::Completed));
  write_settings("both");
  store_dev_key();
  start_app();
  open_target(true);
  const std::string earlier = "what the user had copied";
  const std::size_t from = target_->report_count();
  target_->send("set-clipboard " + TargetWindow::hex(earlier));
  ASSERT_TRUE(target_->wait_for([](const std::string& line) { return line == "clipboard-set"; }, 20s, {}, from));

  press("shift+alt+space");
  ASSERT_TRUE(wait_log("capture started; target pid Some(" + std::to_string(target_->pid()) + ")")) << log();
  const SpeechSignal speech = make_speech_signal(kSpeechSeconds);
  speak_until_typed(speech);
  press("shift+alt+space");

  ASSERT_TRUE(shows_result("done", "Done"));
  EXPECT_TRUE(target_->wait_for_text(kOriginal[4] + "\n\n" + kEnglish[4], 20s)) << target_->text();
  EXPECT_EQ(target_->clipboard(), earlier);
  expect_streamed_speech(stream(), "both", speech);
  EXPECT_TRUE(log_has_in_order({"live: ended, completed true, reason audio_end", "paste 26 chars: Ok(())"}));
  EXPECT_TRUE(log_holds_no_secret());
  // The buffers asked for are the buffers the capture ran with.
  const std::string text = log();
  std::smatch rate;
  ASSERT_TRUE(std::regex_search(text, rate, std::regex(R"(microphone: (\d+) Hz)"))) << text;
  EXPECT_TRUE(log_has_in_order({"microphone: buffers of " + std::to_string(std::stol(rate[1]) * GetParam() / 1000) + " samples"}))
      << text;
}

INSTANTIATE_TEST_SUITE_P(Microphone, DictationBuffers, ::testing::Values(20, 10),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

TEST_F(Dictation, ARefusedKeyAsksToSignInAndTypesNothing) {
  dev::StreamScript refused;
  refused.upgrade_status = 401;
  service_->set_stream_script(refused);
  write_settings("native");
  store_dev_key();
  start_app();
  open_target(false);
  press("shift+alt+space");

  ASSERT_TRUE(shows_result("error", "Sign in to dictate"));
  EXPECT_EQ(chip_text(), "(hidden)");
  screenshot("widget-sign-in");
  EXPECT_TRUE(eventually([&] { return !widget_visible(); }, 30s)) << "the widget stayed";
  EXPECT_TRUE(enter_reaches_the_target());

  const auto record = stream();
  EXPECT_EQ(record.answered_status, 401);
  EXPECT_EQ(record.authorization, std::string("Bearer ") + kTestKey);
  EXPECT_TRUE(record.messages.empty());
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), "");
  // The refusal may come before the microphone has started, or after.
  EXPECT_TRUE(log_has_in_order({"capture started; target pid Some(" + std::to_string(target_->pid()) + ")"}));
  EXPECT_TRUE(log_has_in_order({"live: ended, completed false, reason unauthorized"}));
  EXPECT_EQ(log().find("live: connected in"), std::string::npos);
  EXPECT_EQ(log().find("type "), std::string::npos) << "something was typed";
  EXPECT_TRUE(log_holds_no_secret());
}

TEST_F(Dictation, EscapeStopsAndExhaustedCreditsOfferToBuyMore) {
  begin("native", false, Ending::CreditsExhausted);
  const SpeechSignal speech = make_speech_signal(kSpeechSeconds);
  speak_until_typed(speech);
  press("Escape");

  ASSERT_TRUE(shows_result("error", "Out of credits"));
  EXPECT_EQ(chip_text(), "Buy credits");
  screenshot("widget-out-of-credits");

  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), kOriginal[3]);
  EXPECT_EQ(target_->count("activate"), 0);
  EXPECT_TRUE(enter_reaches_the_target());
  expect_streamed_speech(stream(), "native", speech);
  EXPECT_TRUE(log_has_in_order({"live: first original text ", "live: session.error, 0 finals, billed None s",
                                "live: ended, completed false, reason credits_exhausted"}));
  EXPECT_TRUE(log_holds_no_secret());
}

// The service completes a session whose credits ran out, with its code: the dictation was cut
// off, so the widget offers credits rather than "Done", and an Enter stop sends nothing.
TEST_F(Dictation, AnEnterStopWhoseSessionCompletesOutOfCreditsPressesNoEnter) {
  begin("native", false, Ending::CreditsCompletedAfterTheEnd);
  const SpeechSignal speech = make_speech_signal(kSpeechSeconds);
  speak_until_typed(speech);
  press("Return");

  ASSERT_TRUE(shows_result("error", "Out of credits"));
  EXPECT_EQ(chip_text(), "Buy credits");
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), kOriginal[3]);
  EXPECT_EQ(target_->count("activate"), 0) << "Enter sent the text the service cut off";
  EXPECT_TRUE(enter_reaches_the_target());
  expect_streamed_speech(stream(), "native", speech);
  EXPECT_TRUE(log_has_in_order({"live: session.completed, 0 finals, billed Some(2.5) s",
                                "live: ended, completed true, reason credits_exhausted"}));
  EXPECT_EQ(log().find("press enter"), std::string::npos) << log();
  EXPECT_TRUE(log_holds_no_secret());
}

TEST_F(Dictation, CreditsThatRunOutWhileSpeakingKeepTheTextAndOfferToBuyMore) {
  begin("native", false, Ending::CreditsCompletedMidSpeech);
  const SpeechSignal speech = make_speech_signal(kSpeechSeconds);
  auto spoken = speak(speech);

  ASSERT_TRUE(shows_result("error", "Out of credits"));
  EXPECT_EQ(chip_text(), "Buy credits");
  const auto played = spoken.get();
  ASSERT_EQ(played.status, 0) << played.out;
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), kOriginal[3]);
  EXPECT_EQ(target_->count("activate"), 0);
  EXPECT_TRUE(enter_reaches_the_target());
  EXPECT_TRUE(log_has_in_order({"live: first original text ", "live: session.completed, 0 finals, billed Some(2.0) s",
                                "live: ended, completed true, reason credits_exhausted"}));
  EXPECT_TRUE(log_holds_no_secret());
}

TEST_F(Dictation, WithoutAnyKeyTheWidgetAsksToSignIn) {
  write_settings("native");
  start_app();
  open_target(false);
  press("shift+alt+space");

  ASSERT_TRUE(shows_result("error", "Sign in to dictate"));
  EXPECT_EQ(chip_text(), "(hidden)");
  EXPECT_TRUE(eventually([&] { return !widget_visible(); }, 30s)) << "the widget stayed";
  EXPECT_TRUE(wait_log("live: no API key in the Keychain"));
  EXPECT_EQ(log().find("capture started"), std::string::npos);
  EXPECT_EQ(service_->connections_accepted(), 0u);
  ASSERT_TRUE(target_caught_up());
  EXPECT_EQ(target_->text(), "");
  EXPECT_TRUE(log_holds_no_secret());
}

}  // namespace
}  // namespace tervo::testing

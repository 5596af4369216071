/*
 * Checks that `new_input_synth` asks for the typing permission exactly once and creates the fake
 * keyboard only after the permission is granted. Every refusal comes back as "input_unavailable:"
 * followed by the reason.
 */
#include "delivery/input_synth.h"

#include <gtest/gtest.h>

#include "test_app.h"

namespace tervo {
namespace {

TEST(NewInputSynth, AsksWithThePromptThenCreates) {
  testing::TestApp app;
  auto synth = new_input_synth(app.context);
  ASSERT_TRUE(synth.has_value());
  EXPECT_EQ(app.typing.prompts.load(), 1);
  EXPECT_EQ(app.keyboard.created, 1);
}

TEST(NewInputSynth, RefusalsAreInputUnavailableWithTheReason) {
  testing::TestApp app;
  app.typing.trusted = false;
  auto refused = new_input_synth(app.context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "input_unavailable:keyboard input is not permitted");
  EXPECT_EQ(app.typing.prompts.load(), 1);
  EXPECT_EQ(app.keyboard.created, 0);  // never asked without the permission

  // With the permission restored, the keyboard's own creation failure becomes the reason after the
  // same prefix.
  app.typing.trusted = true;
  app.keyboard.create_failure = "no XTest extension on the display";
  auto failed = new_input_synth(app.context);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "input_unavailable:no XTest extension on the display");
}

}  // namespace
}  // namespace tervo

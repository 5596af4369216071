# Checks whether the executable carries the integration tests' control socket: the test build
# (tervo-dictation-test) must have it (-DEXPECT_CONTROL=ON), the product never.
file(STRINGS "${BINARY}" hits REGEX "TERVO_TEST_CONTROL")
if(EXPECT_CONTROL AND NOT hits)
  message(FATAL_ERROR "${BINARY} lacks the test control")
elseif(NOT EXPECT_CONTROL AND hits)
  message(FATAL_ERROR "${BINARY} contains the test control")
endif()
message(STATUS "${BINARY}: test control as expected")

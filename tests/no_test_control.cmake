# Fails when the executable carries the integration tests' control socket, which only the
# test build (tervo-dictation-test) may have.
file(STRINGS "${BINARY}" hits REGEX "TERVO_TEST_CONTROL")
if(hits)
  message(FATAL_ERROR "${BINARY} contains the test control")
endif()
message(STATUS "${BINARY} has no test control")

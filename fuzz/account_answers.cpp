// The service's answers to the account requests: the first byte picks the HTTP status, the rest
// is the body. The code exchange gives a key and an address or an error class; usage gives a
// JSON value, which the command writes out for the page, or an error class.

#include <array>

#include "account/answers.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervo;
  if (size == 0) return 0;
  static constexpr std::array<long, 12> kStatuses = {200, 201, 204, 301, 399, 400, 401, 403, 404, 429, 500, 503};
  const HttpResponse response{kStatuses[data[0] % kStatuses.size()], std::string(fuzz::text_of(data + 1, size - 1))};
  const std::expected<HttpResponse, std::string> answer = response;

  const auto exchanged = classify_exchange(answer);
  fuzz::require(exchanged.has_value() || !exchanged.error().empty(), "a failed exchange has an error class");
  fuzz::require(!exchanged.has_value() || response.status < 400, "an error status never signs in");

  const auto usage = classify_usage(answer);
  if (!usage) return 0;
  const auto written = usage->dump();
  const auto again = parse_json(written);
  fuzz::require(again.has_value() && again->value == *usage, "the usage answer is written out as it was read");
  return 0;
}

// minisign files as an update manifest carries them (the Base64 of the whole file): read as a
// signature and as a public key; whatever pair reads is then used to check an archive, which it
// must refuse or accept without harm.

#include <array>

#include "fuzz_target.h"
#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervo;
  const auto text = fuzz::text_of(data, size);
  const auto signature = parse_minisign_signature(text);
  const auto key = parse_minisign_public_key(text);
  fuzz::require(signature.has_value() || !signature.error().empty(), "a refused signature says why");
  fuzz::require(key.has_value() || !key.error().empty(), "a refused key says why");
  if (signature) {
    // The algorithm is taken as it stands; the check refuses any but "ED".
    fuzz::require(signature->algorithm.size() == 2, "a signature's algorithm is its first two bytes");
    const MinisignPublicKey some_key{signature->key_id, {}};
    static constexpr std::array<std::uint8_t, 4> kArchive = {'P', 'K', 3, 4};
    fuzz::require(!verify_update_archive(kArchive, *signature, some_key,
                                        SignedAs{"1.0.0", "tervo-dictation-1.0.0-linux-x86_64.tar.gz"}).has_value(),
                  "a signature never fits an archive it was not made for");
  }
  return 0;
}

/*
 * Plans the keystrokes that turn one dictated text into another. ICU converts both texts to NFC in
 * UTF-16, the common prefix of the two is found, and the start is moved back to a grapheme-cluster
 * boundary both share. The clusters of the old text after that point are listed for erasing, and
 * the rest of the new text is returned for typing. Missing ICU data or a failed normalisation goes
 * to fatal instead of being returned.
 */
#include "delivery/text_edit.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/fatal.h"

namespace tervo {
namespace {

icu::UnicodeString nfc_of(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) fatal("Unicode normalisation data is missing");
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString out = nfc->normalize(source, status);
  if (U_FAILURE(status)) fatal("Unicode normalisation failed");
  return out;
}

// Offsets (UTF-16 units) where extended grapheme clusters begin, with the text's end.
std::vector<std::int32_t> cluster_starts(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) fatal("Unicode text segmentation data is missing");
  clusters->setText(text);
  std::vector<std::int32_t> starts;
  // first() gives 0 and next() also returns the end before DONE, so for "ab" the list is {0, 1,
  // 2}.
  for (std::int32_t at = clusters->first(); at != icu::BreakIterator::DONE; at = clusters->next()) starts.push_back(at);
  return starts;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string normalize_nfc(std::string_view text) { return utf8(nfc_of(text)); }

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so `at` stops only on lead bytes, and the
    // lead byte of code point count+1 ends the prefix. For "aé" (61 C3 A9) with count 1 it stops
    // at 1 and returns "a"; count 0 returns "".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, at);
}

TextEdit plan_text_edit(std::string_view before, std::string_view after) {
  const icu::UnicodeString held = nfc_of(before);
  const icu::UnicodeString wanted = nfc_of(after);

  // The prefix is counted in UTF-16 units, so it can end inside a surrogate pair or a cluster; the
  // boundary search below moves the start back from there.
  std::int32_t same = 0;
  const std::int32_t shorter = std::min(held.length(), wanted.length());
  while (same < shorter && held[same] == wanted[same]) ++same;

  // Boundaries before the first difference depend only on the text they share, so they are the
  // same in both; the last one that both have is where the edit starts.
  const auto held_starts = cluster_starts(held);
  const auto wanted_starts = cluster_starts(wanted);
  std::int32_t from = 0;
  for (const std::int32_t at : held_starts) {
    // The boundaries ascend, so the loop ends at the first one past the shared prefix; a boundary
    // exactly at `same` still counts.
    if (at > same) break;
    if (std::binary_search(wanted_starts.begin(), wanted_starts.end(), at)) from = at;
  }

  TextEdit edit;
  // Neighbouring boundaries from the end back to `from` give one cluster each, last one first.
  // Example: held "abc", wanted "abd": same 2, from 2, erase {1}, text "d".
  for (auto it = held_starts.rbegin(); it + 1 != held_starts.rend() && *(it + 1) >= from; ++it) {
    // countChar32 turns the cluster's UTF-16 length into code points, so a surrogate pair counts
    // as one.
    edit.erase.push_back(static_cast<std::size_t>(held.countChar32(*(it + 1), *it - *(it + 1))));
  }
  edit.text = utf8(wanted.tempSubString(from));
  return edit;
}

}  // namespace tervo

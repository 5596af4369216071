#pragma once

// What a type_text call changes in the target, in the units the target's keys work in. Text is
// typed in Unicode normalisation form C, and erased by extended grapheme clusters (a letter with
// its combining marks, an emoji sequence, a flag): applications move the cursor and delete a
// selection by whole clusters, and an erase that stopped inside one would leave half of it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tervo {

struct TextEdit {
  // The clusters to erase, last one first, each as its number of code points.
  std::vector<std::size_t> erase;
  // What to type after erasing, normalised.
  std::string text;

  bool operator==(const TextEdit&) const = default;
};

// The text in normalisation form C; invalid UTF-8 becomes U+FFFD.
std::string normalize_nfc(std::string_view text);

// The edit that turns what the target holds for `before` into what it should hold for `after`
// (both as the widget page counts them; the target holds their normal forms). It starts at the
// last cluster boundary that both normal forms share before their first difference, so a change
// inside a cluster erases the whole cluster and types it again.
TextEdit plan_text_edit(std::string_view before, std::string_view after);

// The text's first `count` code points (all of it when it has fewer).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace tervo

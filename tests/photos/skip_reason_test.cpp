// Every skip reason has one code, read back to the same reason, and words in both languages: the
// console, the report and the window never show a code or a catalogue key.
#include <gtest/gtest.h>

#include <set>

#include "i18n/translator.h"
#include "photos/skip_reason.h"

namespace corvane::photos {
namespace {

TEST(SkipReason, EachHasOneCodeAndWordsInBothLanguages) {
  std::set<std::string_view> codes, keys;
  const i18n::Translator en("en"), tr("tr");
  for (const auto r : ALL_SKIP_REASONS) {
    const auto code = skip_reason_code(r);
    const auto key = skip_reason_key(r);
    EXPECT_TRUE(codes.insert(code).second) << code;
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_EQ(skip_reason_from_code(code), r) << code;
    for (const auto* t : {&en, &tr}) {
      const std::string words = t->tr(key);
      EXPECT_NE(words, key) << key << " has no row";
      EXPECT_EQ(words.find('_'), std::string::npos) << words;
    }
  }
  // The codes the tagger has always written, as before.
  EXPECT_EQ(skip_reason_code(SkipReason::EventUnsolved), "event_unsolved");
  EXPECT_EQ(skip_reason_code(SkipReason::Unmatched), "photo_unmatched");
  EXPECT_EQ(en.tr(skip_reason_key(SkipReason::Unusable)), "unusable photo");
  EXPECT_FALSE(skip_reason_from_code("photo.unmatched").has_value());
}

}  // namespace
}  // namespace corvane::photos

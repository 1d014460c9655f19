// The colour themes: palettes, the filled style sheet and the active palette.
#include <gtest/gtest.h>

#include "ui/theme.h"

namespace corvane::ui {
namespace {

using core::platform::SystemKind;

// Checks that building a style sheet does two things: it returns the filled text and sets the
// palette that pal() reads. That palette is shared by the whole process, so each pal() check
// refers to the style sheet built last, and this first test resets it to see the fallback.
TEST(Theme, PalAnswersTheFallbackBeforeAnyStyleSheet) {
  _reset_active_palette();
  EXPECT_EQ(pal("accent"), "#888888");
  EXPECT_EQ(pal("accent", "#123456"), "#123456");
}

TEST(Theme, EachThemeFillsEveryRoleAndBecomesActive) {
  for (const auto& theme : TEMALAR) {
    const auto css = stylesheet_for(theme.code, SystemKind::Other, "/a/tik.svg");
    // No placeholder is left, and the theme's own colours are in it.
    for (const auto role : PALETTE_ROLES)
      EXPECT_EQ(css.find("{" + std::string(role) + "}"), std::string::npos) << role;
    // Colours are found by position: slot 6 is accent and slot 11 is sel_text, so reordering a
    // theme's colours breaks these checks.
    EXPECT_NE(css.find(std::string(theme.colors[6])), std::string::npos);  // accent
    EXPECT_EQ(pal("accent"), theme.colors[6]);
    EXPECT_EQ(pal("sel_text"), theme.colors[11]);
    EXPECT_NE(css.find("image: url(/a/tik.svg)"), std::string::npos);
    EXPECT_NE(css.find("QTableWidget::indicator:checked"), std::string::npos);
  }
  EXPECT_EQ(pal("no-such-role"), "#888888");
}

TEST(Theme, UnknownCodeGivesTheDarkTheme) {
  const auto dark = stylesheet_for("dark", SystemKind::Other, "t.svg");
  // Built last on purpose, so the pal() checks below see what the unknown code made active.
  const auto unknown = stylesheet_for("purple", SystemKind::Other, "t.svg");
  EXPECT_EQ(unknown, dark);
  EXPECT_EQ(pal("bg"), "#0b1220");
  EXPECT_EQ(pal("accent"), "#14b8a6");
}

TEST(Theme, FontRuleOnlyOutsideMacOS) {
  EXPECT_NE(stylesheet_for("light", SystemKind::Windows, "t.svg").find("font-family"),
            std::string::npos);
  EXPECT_EQ(stylesheet_for("light", SystemKind::MacOS, "t.svg").find("font-family"),
            std::string::npos);
}

TEST(Theme, CheckMarkIsAForwardSlashPathToTheAsset) {
  const auto css = stylesheet("ocean");
  const auto at = css.find("url(");
  ASSERT_NE(at, std::string::npos);
  // Skips the four characters of "url(": in "url(/t.svg)" at 0 the bracket closes at 10, so 6
  // characters are taken.
  const auto path = css.substr(at + 4, css.find(')', at) - at - 4);
  EXPECT_EQ(path.find('\\'), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(pal("accent"), "#5b9dff");
}

}  // namespace
}  // namespace corvane::ui

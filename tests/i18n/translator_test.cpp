// The translator: lookup and fallback, substitution through tr, language switching and
// subscribers, the shared default translator.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "i18n/translator.h"

namespace corvane::i18n {
namespace {

TEST(Translator, LooksUpInTheCurrentLanguage) {
  Translator t;
  EXPECT_EQ(t.language(), "tr");
  EXPECT_EQ(t.tr("rep.none"), "Çözümsüz");
  t.set_language("en");
  EXPECT_EQ(t.tr("rep.none"), "Unsolved");
  EXPECT_EQ(Translator("en").tr("kml.status_none"), "None");
}

TEST(Translator, ConstructionWithAnUnknownCodeGivesTurkish) {
  EXPECT_EQ(Translator("de").language(), "tr");
  EXPECT_EQ(Translator("").language(), "tr");
  EXPECT_EQ(Translator("en").language(), "en");
}

TEST(Translator, MissingKeyIsReturnedUnchanged) {
  Translator t("en");
  for (const char* key : {"no.such_key", "kml.status_unknown", "", "Çok {garip} anahtar"}) {
    EXPECT_EQ(t.tr(key), key);
    EXPECT_EQ(t.tr(key, {{"garip", 1}}), key);
  }
}

TEST(Translator, DirectlyAssignedUnsupportedLanguageAnswersInEnglish) {
  Translator t;
  t.assign_language("de");
  EXPECT_EQ(t.language(), "de");
  EXPECT_EQ(t.tr("rep.fixed"), "Fixed");
  EXPECT_EQ(t.tr("panel.flights_detected", {{"count", 3}}), "3 flights");

  // The same through the module-level functions of the shared translator.
  Translator& shared = default_translator();
  EXPECT_EQ(&shared, &default_translator());
  const std::string before = shared.language();
  shared.assign_language("de");
  EXPECT_EQ(current_language(), "de");
  EXPECT_EQ(tr("app.ready"), "Ready");
  shared.assign_language(before);
}

TEST(Translator, Substitution) {
  struct Case {
    const char* lang;
    const char* key;
    Params params;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The format code of the text rounds to one decimal in both languages.
      {"en",
       "val.base_too_far",
       {{"km", 23.456}},
       "The selected base station is ~23.5 km from the flight route (>20 km) — the coordinate may "
       "be entered incorrectly, or the PPK solution may be weak."},
      {"tr",
       "val.base_too_far",
       {{"km", 23.456}},
       "Seçili baz istasyonu uçuş rotasından ~23.5 km uzakta (>20 km) — koordinat hatalı "
       "girilmiş olabilir veya PPK çözümü zayıf çıkabilir."},
      // A missing parameter leaves every placeholder as written.
      {"en", "panel.progress_screen", {{"done", 4}}, "Screening photos… {done}/{total}"},
      {"en", "panel.progress_screen", {{"done", 4}, {"total", 9}}, "Screening photos… 4/9"},
      // No parameters at all: the text as stored.
      {"en", "panel.flights_detected", {}, "{count} flights"},
      // Unused parameters are ignored; the per cent sign moves with the language.
      {"tr", "update.downloading", {{"percent", 42}, {"extra", "x"}}, "İndiriliyor… %42"},
      {"en", "update.downloading", {{"percent", 42}}, "Downloading… 42%"},
      // Texts go in as they are, line breaks of the row kept.
      {"tr",
       "out.unavailable",
       {{"where", "'E:\\' klasörü"}, {"path", "C:/Uçuş"}},
       "'E:\\' klasörü kullanılamıyor (bağlı değil ya da yazılamıyor).\nÇıktı konumu girdi "
       "klasörüne göre güncellendi:\nC:/Uçuş"},
      {"en", "kml.subarea_name", {{"i", 2}, {"ha", "12.50"}}, "Area 2 — 12.50 ha"},
  };
  for (const auto& c : cases) {
    Translator t(c.lang);
    EXPECT_EQ(t.tr(c.key, c.params), c.want) << c.key;
  }
}

TEST(Translator, AValueThatDoesNotFitTheFormatCodeIsTheCallersError) {
  Translator t("en");
  EXPECT_THROW(t.tr("val.base_too_far", {{"km", "far"}}), std::invalid_argument);
}

TEST(Translator, SubscribeCallsAtOnceAndOnEverySwitch) {
  Translator t;
  int calls = 0;
  t.subscribe([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  t.set_language("en");
  EXPECT_EQ(calls, 2);
  t.set_language("en");  // the current language: nothing
  t.set_language("de");  // unsupported: nothing
  t.set_language("");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(t.language(), "en");
  t.set_language("tr");
  EXPECT_EQ(calls, 3);
}

TEST(Translator, SubscribersRunInOrderAndAFailingOneIsSkipped) {
  Translator t;
  std::vector<std::string> log;
  t.subscribe([&] { log.push_back("a:" + t.language()); });
  // Both fail on the switch only (their first call at subscribe succeeds).
  t.subscribe([&] {
    if (t.language() == "en") throw std::runtime_error("widget gone");
  });
  t.subscribe([&] {
    if (t.language() == "en") throw 7;  // not even a std::exception
  });
  t.subscribe([&] { log.push_back("b:" + t.language()); });
  log.clear();
  EXPECT_NO_THROW(t.set_language("en"));
  EXPECT_EQ(log, (std::vector<std::string>{"a:en", "b:en"}));
}

TEST(Translator, AFailureInTheFirstCallReachesTheSubscriber) {
  Translator t;
  EXPECT_THROW(t.subscribe([] { throw std::runtime_error("ctor"); }), std::runtime_error);
}

TEST(Translator, SwitchUsesTheListAsItWasWhenItStarted) {
  Translator t;
  std::vector<std::string> log;
  Translator::SubscriptionId late = 0;
  Translator::SubscriptionId victim = 0;
  t.subscribe([&] {
    log.push_back("first");
    if (t.language() == "en" && late == 0) {
      // Subscribing during a switch calls the newcomer once (its own first call) only.
      late = t.subscribe([&] { log.push_back("late"); });
      // A subscription removed during the switch is not called afterwards.
      t.unsubscribe(victim);
    }
  });
  victim = t.subscribe([&] { log.push_back("victim"); });
  t.subscribe([&] { log.push_back("last"); });
  log.clear();
  t.set_language("en");
  EXPECT_EQ(log, (std::vector<std::string>{"first", "late", "last"}));
  log.clear();
  t.set_language("tr");
  EXPECT_EQ(log, (std::vector<std::string>{"first", "last", "late"}));
}

TEST(Translator, UnsubscribeRemovesOneSubscription) {
  Translator t;
  int calls = 0;
  auto cb = [&] { ++calls; };
  const auto first = t.subscribe(cb);
  t.subscribe(cb);  // the same callback twice
  calls = 0;
  t.unsubscribe(first);
  t.unsubscribe(first);   // no longer subscribed: nothing
  t.unsubscribe(999999);  // never subscribed: nothing
  t.set_language("en");
  EXPECT_EQ(calls, 1);
}

TEST(Translator, LanguageIsReadableFromOtherThreadsDuringSwitches) {
  Translator t;
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string s = t.tr("app.ready");
      ASSERT_TRUE(s == "Hazır" || s == "Ready") << s;
    }
  });
  for (int i = 0; i < 2000; ++i) t.set_language(i % 2 ? "tr" : "en");
  reader.join();
}

}  // namespace
}  // namespace corvane::i18n

// The translator: the current language, the lookup of catalogue texts with named parameters, and
// the subscribers that re-render their texts when the language changes. No Qt: the headless modes,
// the pipeline and the report writers share it with the windows.
//
// Lookup never fails: an unknown key gives the key itself, a text missing in the current language
// gives the English one, a placeholder without its parameter leaves the text unsubstituted (see
// placeholders.h for the format rules).
// Thread-safety: tr() and language() may be called from any thread (the language is an atomic
// value); set_language, subscribe and unsubscribe belong to the UI thread but are also safe from
// others. Callbacks run on the thread that switches the language, with no lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/placeholders.h"

namespace corvane::i18n {

// The supported language codes, in the order the choices show them.
inline constexpr std::array<std::string_view, 2> LANGUAGES{"tr", "en"};

class Translator {
 public:
  using Callback = std::function<void()>;
  using SubscriptionId = std::uint64_t;

  // A code outside LANGUAGES becomes "tr".
  explicit Translator(std::string_view language = "tr");
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // The row's text in the current language with `params` substituted.
  std::string tr(std::string_view key, const Params& params = {}) const;

  // Switches to `code` and calls every subscriber in subscription order, over a copy of the list
  // taken at the switch. Nothing happens for a code outside LANGUAGES or the current one.
  // A callback that throws is logged and skipped.
  void set_language(std::string_view code);

  // The current language code.
  std::string language() const;

  // Assigns the language field directly, without checks or notification (the start sequence sets
  // the stored language this way, so a hand-edited code such as "de" is kept and answers in
  // English).
  void assign_language(std::string_view code);

  // Appends `callback`, then calls it once before returning (a failure there reaches the caller).
  // The returned id identifies this subscription; subscribing the same callback twice gives two.
  SubscriptionId subscribe(Callback callback);

  // Removes that subscription; nothing when it is not (or no longer) subscribed. A subscription
  // removed during a switch is not called by that switch afterwards, so a widget that goes away
  // while others re-render is never called back.
  void unsubscribe(SubscriptionId id);

 private:
  struct Entry {
    SubscriptionId id;
    std::shared_ptr<const Callback> callback;
  };
  bool is_subscribed(SubscriptionId id) const;

  std::atomic<const std::string*> language_;  // points into a process-wide table of codes
  mutable std::mutex mutex_;                  // guards subscribers_ and next_id_
  std::vector<Entry> subscribers_;
  SubscriptionId next_id_ = 1;
};

// The one translator of the process, created with "tr" on first use; the same instance always.
Translator& default_translator();

// tr, set_language and language of the default translator.
std::string tr(std::string_view key, const Params& params = {});
void set_language(std::string_view code);
std::string current_language();

// `number` (already formatted) as a percentage in the style of `language`: Turkish puts the sign
// first ("%97.5"), every other language after the number ("97.5%"). "—" and empty stay as they are.
std::string percent(std::string_view language, std::string_view number);

}  // namespace corvane::i18n

/*
 * Resolves text keys against the catalogue and fans a language switch out to subscribers. The
 * language is an atomic pointer to an interned code string, so lookups read it without taking
 * mutex_, which covers the subscriber list and its ids. A switch stores the new pointer first and
 * then calls back from a copy of the list, so a callback that looks up its texts already gets the
 * new language. The free tr, set_language and current_language forward to one process-wide
 * instance.
 */
#include "i18n/translator.h"

#include <algorithm>
#include <deque>
#include <exception>

#include "core/log.h"
#include "i18n/catalogue.h"

namespace corvane::i18n {

namespace {

// Language codes live for the whole process so that a reader on another thread can hold a plain
// pointer to one; the table only grows by the few distinct codes ever assigned.
const std::string* intern_language(std::string_view code) {
  static std::mutex mutex;
  // A deque keeps its elements' addresses when it grows at the end; a vector could move the
  // strings and leave language_ dangling.
  static std::deque<std::string> codes{"tr", "en"};
  std::lock_guard lock(mutex);
  for (const auto& c : codes)
    if (c == code) return &c;
  return &codes.emplace_back(code);
}

bool supported(std::string_view code) {
  return std::find(LANGUAGES.begin(), LANGUAGES.end(), code) != LANGUAGES.end();
}

}  // namespace

Translator::Translator(std::string_view language)
    : language_(intern_language(supported(language) ? language : "tr")) {}

std::string Translator::tr(std::string_view key, const Params& params) const {
  const CatalogueRow* row = find_row(key);
  if (!row) {
    core::logger("i18n")->debug("missing i18n key: {}", key);
    return std::string(key);
  }
  const std::string& lang = *language_.load(std::memory_order_acquire);
  std::string_view text = lang == "tr" ? row->tr : lang == "en" ? row->en : std::string_view{};
  // An assigned code such as "de" matches neither column, so text arrives here empty and takes the
  // English one; if that is empty too, the key is shown.
  if (text.empty()) text = row->en;
  if (text.empty()) text = key;
  return substitute(text, params);
}

void Translator::set_language(std::string_view code) {
  if (!supported(code) || *language_.load(std::memory_order_acquire) == code) return;
  language_.store(intern_language(code), std::memory_order_release);
  std::vector<Entry> snapshot;
  {
    // The lock ends before the callbacks run: mutex_ is not recursive, so a callback that
    // subscribes or unsubscribes would otherwise deadlock.
    std::lock_guard lock(mutex_);
    snapshot = subscribers_;
  }
  for (const auto& entry : snapshot) {
    // Checked again for each entry because an earlier callback may have unsubscribed this one. The
    // copied shared_ptr keeps a callback alive even when it removes itself while running.
    if (!is_subscribed(entry.id)) continue;
    try {
      (*entry.callback)();
    } catch (const std::exception& e) {
      core::logger("i18n")->error("retranslate callback failed: {}", e.what());
    } catch (...) {
      core::logger("i18n")->error("retranslate callback failed: unknown exception");
    }
  }
}

std::string Translator::language() const {
  return *language_.load(std::memory_order_acquire);
}

void Translator::assign_language(std::string_view code) {
  language_.store(intern_language(code), std::memory_order_release);
}

Translator::SubscriptionId Translator::subscribe(Callback callback) {
  // Shared so that the first call below can run outside the lock on the same object the list
  // holds.
  auto shared = std::make_shared<const Callback>(std::move(callback));
  SubscriptionId id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    subscribers_.push_back({id, shared});
  }
  (*shared)();
  return id;
}

void Translator::unsubscribe(SubscriptionId id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [id](const Entry& e) { return e.id == id; });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

bool Translator::is_subscribed(SubscriptionId id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(subscribers_.begin(), subscribers_.end(),
                     [id](const Entry& e) { return e.id == id; });
}

Translator& default_translator() {
  static Translator instance("tr");
  return instance;
}

std::string tr(std::string_view key, const Params& params) {
  return default_translator().tr(key, params);
}

void set_language(std::string_view code) {
  default_translator().set_language(code);
}

std::string current_language() {
  return default_translator().language();
}

std::string percent(std::string_view language, std::string_view number) {
  if (number.empty() || number == "—") return std::string(number);
  return language == "tr" ? "%" + std::string(number) : std::string(number) + "%";
}

}  // namespace corvane::i18n

// Why a LiDAR set could not be corrected, in the message catalogue's words: the key and its
// values, so that the console says it in English and the report in its own language. what() is
// the English text. Plain value, safe to copy between threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "i18n/translator.h"

namespace corvane::lidar {

class LidarError : public corvane::Error {
 public:
  // `params`: placeholder name -> text.
  explicit LidarError(std::string key,
                      std::vector<std::pair<std::string, std::string>> params = {});
  std::string key;
  std::vector<std::pair<std::string, std::string>> params;

  std::string text(const i18n::Translator& translator) const;
};

// The text of a failure kept in a set's summary ("error": English, "error_key" and
// "error_params" when it came from the catalogue) in `translator`'s language.
std::string lidar_error_text(const nlohmann::json& summary, const i18n::Translator& translator);

}  // namespace corvane::lidar

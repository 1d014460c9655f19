/*
 * Carries a failure as a catalogue key with its values, so that the text can be made again in
 * another language, either from the exception or from the JSON summary kept of it.
 */
#include "lidar/lidar_error.h"

namespace corvane::lidar {

namespace {

i18n::Params as_params(const std::vector<std::pair<std::string, std::string>>& params) {
  i18n::Params out;
  for (const auto& [name, value] : params) out.emplace_back(name, value);
  return out;
}

}  // namespace

LidarError::LidarError(std::string key_, std::vector<std::pair<std::string, std::string>> params_)
    : corvane::Error(i18n::Translator("en").tr(key_, as_params(params_))),
      key(std::move(key_)),
      params(std::move(params_)) {}

std::string LidarError::text(const i18n::Translator& translator) const {
  return translator.tr(key, as_params(params));
}

std::string lidar_error_text(const nlohmann::json& summary, const i18n::Translator& translator) {
  // The key is preferred because it can be translated; without a string key the stored "error"
  // text is returned as it is, and without that an empty string.
  if (summary.contains("error_key") && summary["error_key"].is_string()) {
    std::vector<std::pair<std::string, std::string>> params;
    if (summary.contains("error_params") && summary["error_params"].is_object())
      for (const auto& [name, value] : summary["error_params"].items())
        params.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return translator.tr(summary["error_key"].get<std::string>(), as_params(params));
  }
  const auto it = summary.find("error");
  if (it == summary.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace corvane::lidar

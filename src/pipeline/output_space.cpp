/*
 * Adds up the space needed by the photo copies of the flights marked for solving and refuses the
 * job when the output disk has less.
 */
#include "pipeline/output_space.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/output_checks.h"
#include "core/platform.h"
#include "i18n/translator.h"

namespace corvane::pipeline {

void check_copy_space(const MultiJob& job, const PreparedJob& prep,
                      const i18n::Translator& translator) {
  std::vector<std::filesystem::path> photos;
  for (const auto& pf : prep.flights)
    if (pf.solve) {
      // Looked up through pf.index, since a position in prep.flights need not be the flight's
      // position in the job.
      const auto& list = job.flights[pf.index].photos;
      photos.insert(photos.end(), list.begin(), list.end());
    }
  const std::uint64_t need = core::copies_need_bytes(photos);
  const auto free = core::platform::free_space_bytes(job.output_dir);
  if (!core::space_is_short(free, need)) return;
  // Built first without a message because text() needs the sizes; 5,000,000,000 bytes free and
  // 7,250,000,000 needed read "5.0" and "7.25".
  CopySpaceShort shortage("", fmt::format("{:.1f}", static_cast<double>(*free) / 1e9),
                          fmt::format("{:.2f}", static_cast<double>(need) / 1e9));
  throw CopySpaceShort(shortage.text(translator), shortage.free_gb, shortage.need_gb);
}

std::string CopySpaceShort::text(const i18n::Translator& translator) const {
  return translator.tr("val.disk_full", {{"free", free_gb}, {"need", need_gb}});
}

}  // namespace corvane::pipeline

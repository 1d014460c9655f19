// The job's last stage: the environment of the flight window (for the report) and the job record
// ("karne") in the local pool, offered for upload. Best effort: nothing here fails the job; a
// failure becomes a warning on the result.
#pragma once

#include <filesystem>
#include <optional>

#include "pipeline/env_data.h"
#include "pipeline/job.h"

namespace corvane::pipeline {

// Centre of all positioned triggers and the window over all solutions of all flights, then both
// sources; absent without a centre or a window.
std::optional<env::EnvData> _collect_env_data(const MultiResult& result,
                                              const env::Sources& sources = {});

// The record of this job (no position, no names).
nlohmann::ordered_json _karne(const MultiResult& result, const MultiJob& job,
                              const std::optional<env::EnvData>& env);

// Builds the record, appends it to the pool in `pool` and offers it for upload to `server`
// (empty: nothing is sent). Returns the pool file written.
std::filesystem::path _save_karne(const MultiResult& result, const MultiJob& job,
                                  const std::optional<env::EnvData>& env,
                                  const std::filesystem::path& pool, const std::string& server,
                                  const core::http::Options& http = {});

// The environment stage (before the report): fills result.env when data could be had.
void env_stage(const MultiJob& job, MultiResult& result);
// The record stage (after the report): writes the record and offers it for upload; a failure
// goes to result.warnings.
void record_stage(const MultiJob& job, MultiResult& result);

}  // namespace corvane::pipeline

// Settings of the double-difference kinematic filter and of its forward/backward run.
//
// Units as named per field: metres, seconds, cycles, degrees only for the elevation mask. Letters
// in `systems` and `exclude_from_fix` are constellation letters (G R E C J S I). A plain value.
//
// The fields are described once, in CORVANE_ENGINE_CONFIG_FIELDS: the struct, the worker
// messages and the settings store all follow that list, so a new field is one line there.
// Columns: type, name, default, whether the user sets it (settings store, command line).
#pragma once

#include <string>
#include <string_view>

namespace corvane::ppk {

// clang-format off
#define CORVANE_ENGINE_CONFIG_FIELDS(X)                                                            \
  X(std::string, systems, "GREC", true)        /* constellations used, DD filter and its SPP */   \
  X(int, nbands, 3, false)                     /* bands of the preference list used per system */ \
  X(double, elevation_mask_deg, 10.0, true)    /* satellites below give no DD observation */      \
  X(double, phase_sigma, 0.003, false)         /* m, carrier phase noise */                       \
  X(double, code_sigma, 0.3, false)            /* m, code noise */                                \
  X(double, glonass_code_sigma, 3.0, false)    /* m, GLONASS code noise (inter-channel biases) */ \
  X(double, ratio_threshold, 1.5, true)        /* minimum LAMBDA ratio to accept a fix */         \
  X(bool, ratio_dynamic, false, true)          /* raise the threshold after marginal ratios */    \
  X(int, min_fix_ambiguities, 4, false)        /* fewest DD ambiguities that may be fixed */      \
  X(double, amb_init_sigma, 30.0, false)       /* cycles, sigma of a new ambiguity state */       \
  X(double, amb_process_noise, 1e-08, false)   /* cycles^2 per s added to each ambiguity */       \
  X(double, pos_reset_sigma, 30.0, false)      /* m, position sigma after a (re)start from SPP */ \
  X(double, pos_dyn_sigma, 30.0, false)        /* m per sqrt(s), random walk of the position */   \
  X(double, slip_phase_jump, 0.1, false)       /* m; phase-minus-code jump limit max(2, 20 x) */  \
  X(double, match_tolerance, 0.05, false)      /* s, base epoch matching tolerance */             \
  X(double, max_state_age, 30.0, false)        /* s, restart gap, age limit of unseen states */   \
  X(std::string, exclude_from_fix, "R", false) /* constellations never fixed */                \
  X(double, iono_baseline, 15000.0, false)     /* m, ionosphere states beyond this baseline */    \
  X(double, iono_sigma, 0.003, false)          /* m, zenith prior of a new ionosphere state */    \
  X(double, iono_sigma_ppm, 1e-6, false)       /* its growth with the baseline (x baseline) */    \
  X(double, iono_rw_ppm, 1.5e-8, false)         /* per sqrt(s), random walk (x baseline) */
// clang-format on

struct EngineConfig {
#define CORVANE_ENGINE_CONFIG_MEMBER(type, name, value, user) type name = value;
  CORVANE_ENGINE_CONFIG_FIELDS(CORVANE_ENGINE_CONFIG_MEMBER)
#undef CORVANE_ENGINE_CONFIG_MEMBER
};

// The LAMBDA ratio rule every mode uses: a fixed threshold of 3.0, or, with the dynamic rule
// (which raises the threshold when recent ratios were marginal), a base threshold of 1.5.
inline void apply_ratio_rule(EngineConfig& config, bool dynamic) {
  config.ratio_dynamic = dynamic;
  config.ratio_threshold = dynamic ? 1.5 : 3.0;
}

// Calls f(name, field, user_settable) for every field in the list's order; `Config` is
// EngineConfig or const EngineConfig.
template <class Config, class F>
void for_each_engine_field(Config& config, F&& f) {
#define CORVANE_ENGINE_CONFIG_VISIT(type, name, value, user) \
  f(std::string_view(#name), config.name, user);
  CORVANE_ENGINE_CONFIG_FIELDS(CORVANE_ENGINE_CONFIG_VISIT)
#undef CORVANE_ENGINE_CONFIG_VISIT
}

}  // namespace corvane::ppk

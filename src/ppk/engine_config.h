// Settings of the double-difference kinematic filter and of its forward/backward run.
//
// Units as named per field: metres, seconds, cycles, degrees only for the elevation mask. Letters
// in `systems` and `exclude_from_fix` are constellation letters (G R E C J S I). A plain value.
#pragma once

#include <string>

namespace corvane::ppk {

struct EngineConfig {
  std::string systems = "GREC";      // constellations used, for the DD filter and for its SPP
  int nbands = 3;                    // how many bands of the preference list per system are used
  double elevation_mask_deg = 10.0;  // satellites below give no DD observation
  double phase_sigma = 0.003;        // m, carrier phase noise
  double code_sigma = 0.3;           // m, code noise
  double glonass_code_sigma = 3.0;   // m, GLONASS code noise (inter-channel biases)
  double ratio_threshold = 1.5;      // minimum LAMBDA ratio to accept a fix
  bool ratio_dynamic = false;        // raise the threshold when recent ratios were marginal
  int min_fix_ambiguities = 4;       // fewest DD ambiguities that may be fixed
  double amb_init_sigma = 30.0;      // cycles, sigma of a new ambiguity state
  double amb_process_noise = 1e-08;  // cycles^2 per s added to each ambiguity variance
  double pos_reset_sigma = 30.0;     // m, position sigma after a hard (re)start from SPP
  double pos_dyn_sigma = 30.0;       // m per sqrt(s), random walk of the antenna position
  double slip_phase_jump = 0.1;      // m; the phase-minus-code jump threshold is max(2, 20 x this)
  double match_tolerance = 0.05;     // s, base epoch matching tolerance
  double max_state_age = 30.0;       // s, restart gap and age limit of unseen ambiguities
  std::string exclude_from_fix = "R";  // constellations whose DD ambiguities are never fixed
};

// The LAMBDA ratio rule every mode uses: a fixed threshold of 3.0, or, with the dynamic rule
// (which raises the threshold when recent ratios were marginal), a base threshold of 1.5.
inline void apply_ratio_rule(EngineConfig& config, bool dynamic) {
  config.ratio_dynamic = dynamic;
  config.ratio_threshold = dynamic ? 1.5 : 3.0;
}

}  // namespace corvane::ppk

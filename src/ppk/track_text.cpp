/*
 * Builds both texts in one string by appending. track_text and triggers_text write their header
 * lines first, then hand each solution to line, which formats the shared columns and leaves the
 * line open. The caller ends it, either with a newline alone or with the trigger's own columns. A
 * column added to kColumns therefore needs its value at the same place in line's format.
 */
#include "ppk/track_text.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "core/frames.h"
#include "core/gps_time.h"

namespace corvane::ppk {

namespace {

constexpr std::string_view kColumns =
    "week tow utc lat lon height_ell status nsats nfixed ratio sd_e sd_n sd_u";

void header(std::string& out, std::string_view what, std::string_view flight,
            std::string_view extra) {
  // The extra names follow kColumns directly, so the argument has to begin with a space.
  fmt::format_to(std::back_inserter(out), "% Corvane {}: {}\n% {}{}\n", what, flight, kColumns,
                 extra);
}

// The shared columns of one line.
void line(std::string& out, const core::GPSTime& t, double lat, double lon, double h,
          std::string_view status, int nsats, int nfixed, double ratio, double se, double sn,
          double su, bool metres = false) {
  // Both time columns name the same millisecond: rounded once, before the calendar is derived,
  // so that 59.9996 s never prints as a 60th second nor disagrees with the seconds of week.
  const core::GPSTime ms(t.week(), std::round(t.tow() * 1000.0) / 1000.0);
  const auto c = core::calendar_fields(ms.to_utc_datetime());
  const double sec = std::round(c.second * 1000.0) / 1000.0;
  // Grid coordinates to the tenth of a millimetre, degrees to about the same.
  const int places = metres ? 4 : 9;
  // The seconds are padded to six characters, so 5.25 prints as 05.250 and the time keeps a fixed
  // width.
  fmt::format_to(std::back_inserter(out),
                 "{} {:.3f} {:04}-{:02}-{:02}T{:02}:{:02}:{:06.3f} {:.{}f} {:.{}f} {:.4f} {} {} {} "
                 "{:.2f} {:.4f} {:.4f} {:.4f}",
                 ms.week(), ms.tow(), c.year, c.month, c.day, c.hour, c.minute, sec, lat, places,
                 lon, places, h, status, nsats, nfixed, ratio, se, sn, su);
}

}  // namespace

std::string track_text(std::span<const SolutionEpoch> track, std::string_view flight) {
  std::string out;
  // A capacity estimate that saves reallocations; longer lines still fit because the string grows.
  out.reserve(160 * (track.size() + 2));
  header(out, "track", flight, "");
  for (const auto& s : track) {
    // Triggers get no such filter: triggers_text writes a line for each one whatever its status.
    if (s.status == NONE) continue;
    const auto g = core::ecef_to_geodetic(s.position);
    line(out, s.time, g.lat_deg(), g.lon_deg(), g.height, status_name(s.status), s.nsats, s.nfixed,
         s.ratio, s.std_enu.x(), s.std_enu.y(), s.std_enu.z());
    out += '\n';
  }
  return out;
}

std::string triggers_text(std::span<const NamedTrigger> triggers, std::string_view flight,
                          std::string_view geoid, const core::CrsTransform* crs) {
  std::string out;
  out.reserve(210 * (triggers.size() + 3));
  header(out, "triggers", flight, " height seq photo");
  if (crs) {
    const auto& i = crs->info();
    fmt::format_to(std::back_inserter(out),
                   "% coordinates: the lat and lon columns hold {} and {} of {} ({}, {}); "
                   "height_ell is on its ellipsoid\n",
                   i.axis_name[0], i.axis_name[1], i.name, i.code, i.unit);
  }
  fmt::format_to(std::back_inserter(out), "% height: {}\n",
                 geoid.empty() ? std::string("ellipsoidal (WGS 84), as height_ell")
                               : fmt::format("orthometric on the {} geoid where the grid covers "
                                             "the trigger, else ellipsoidal (WGS 84)",
                                             geoid));
  for (const auto& nt : triggers) {
    // The event pointer must be set, as it is dereferenced without a test. An empty photo name is
    // written as "-" so that the last column is present on each line.
    const EventSolution& e = *nt.event;
    if (crs) {
      // The transform changes the two coordinates and height_ell. The standard deviations go out
      // as they are, and the delivered height after them is taken from the event, not from c.
      const auto c = crs->to_target(e.lat, e.lon, e.height_ell);
      line(out, core::GPSTime(e.week, e.time_tow), c.first, c.second, c.height,
           status_name(e.status), e.nsats, e.nfixed, e.ratio, e.sigma_e, e.sigma_n, e.sigma_v,
           crs->info().kind == core::CrsKind::Projected);
    } else {
      line(out, core::GPSTime(e.week, e.time_tow), e.lat, e.lon, e.height_ell,
           status_name(e.status), e.nsats, e.nfixed, e.ratio, e.sigma_e, e.sigma_n, e.sigma_v);
    }
    // The height the photo copies and position files carry.
    fmt::format_to(std::back_inserter(out), " {:.4f} {} {}\n",
                   e.height_ortho.value_or(e.height_ell), e.seq,
                   nt.photo.empty() ? std::string_view("-") : std::string_view(nt.photo));
  }
  return out;
}

}  // namespace corvane::ppk

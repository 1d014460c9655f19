/*
 * Turns an authority code into a ready PROJ operation from WGS 84 to that system and sends
 * positions through it. open_crs normalises the code, lets PROJ look it up, reads the axes into a
 * CrsInfo, builds the operation and hands everything to one CrsTransform. to_target and
 * operation_at then share that object's single PROJ context, so both work under the mutex in Impl.
 * A failure while opening comes back as a text through fail, a failure at a single position as
 * NaN.
 */
#include "core/crs.h"

#include <proj.h>
#include <proj_experimental.h>

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace corvane::core {

namespace {

struct PjDeleter {
  PJ_CONTEXT* ctx = nullptr;
  void operator()(PJ* p) const { proj_destroy(p); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

// "EPSG:5254", "epsg:5254" or "5254" into "EPSG:5254"; absent for anything that is not a plain
// authority code.
std::optional<std::string> normalise_code(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  const auto colon = text.find(':');
  std::string_view auth = colon == std::string_view::npos ? "EPSG" : text.substr(0, colon);
  std::string_view code = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (auth.empty() || code.empty() || !std::isalpha(static_cast<unsigned char>(auth.front())))
    return std::nullopt;
  for (char c : auth)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  // A second colon leads to refusal here, because ':' is not allowed in the code part:
  // "urn:ogc:def" splits into "urn" and "ogc:def".
  for (char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return std::nullopt;
  std::string out = ascii_upper(auth) + ':';
  out += code;
  return out;
}

}  // namespace

struct CrsTransform::Impl {
  PJ_CONTEXT* ctx = nullptr;
  PJ* op = nullptr;  // WGS 84 (3-D geographic) to the target promoted to 3-D
  mutable std::mutex mutex;
  // The operation was created in ctx, so it has to be destroyed before the context.
  ~Impl() {
    if (op) proj_destroy(op);
    if (ctx) proj_context_destroy(ctx);
  }
};

CrsTransform::CrsTransform(std::unique_ptr<Impl> impl, CrsInfo info)
    : impl_(std::move(impl)), info_(std::move(info)) {}

// Defined here, where Impl is a complete type; unique_ptr could not destroy it from the header.
CrsTransform::~CrsTransform() = default;

CrsCoord CrsTransform::to_target(double lat_deg, double lon_deg, double h_m) const {
  const std::lock_guard lock(impl_->mutex);
  // The order is latitude, longitude in degrees, as EPSG:4979 defines its axes. The infinite time
  // tells PROJ that no epoch is given.
  PJ_COORD c = proj_coord(lat_deg, lon_deg, h_m, std::numeric_limits<double>::infinity());
  const PJ_COORD out = proj_trans(impl_->op, PJ_FWD, c);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // PROJ marks a failed transformation by filling the result with HUGE_VAL; all three values then
  // become NaN together.
  if (!std::isfinite(out.xyz.x) || !std::isfinite(out.xyz.y) || out.xyz.x == HUGE_VAL)
    return {nan, nan, nan};
  return {out.xyz.x, out.xyz.y, out.xyz.z};
}

CrsOperation CrsTransform::operation_at(double lat_deg, double lon_deg) const {
  (void)to_target(lat_deg, lon_deg, 0.0);
  // Taken only after to_target has released it: std::mutex is not recursive, so locking before
  // that call would deadlock.
  const std::lock_guard lock(impl_->mutex);
  CrsOperation result;
  PJ* used = proj_trans_get_last_used_operation(impl_->op);
  const PJ* named = used ? used : impl_->op;
  if (const char* name = proj_get_name(named)) result.name = name;
  const double acc = proj_coordoperation_get_accuracy(impl_->ctx, named);
  // PROJ answers a negative number when the accuracy is unknown, which leaves accuracy_m absent.
  if (acc >= 0.0) result.accuracy_m = acc;
  // The last used operation is a separate object that the caller must destroy; impl_->op stays
  // with Impl.
  if (used) proj_destroy(used);
  return result;
}

std::string describe_crs(const CrsTransform& crs, double lat_deg, double lon_deg) {
  const auto& i = crs.info();
  const auto op = crs.operation_at(lat_deg, lon_deg);
  std::string accuracy = op.accuracy_m ? fmt::format("accuracy {} m", *op.accuracy_m)
                                       : std::string("accuracy not stated by PROJ");
  return fmt::format("{} ({}), {}/{} in {}; operation: {} ({})", i.name, i.code, i.axis_abbrev[0],
                     i.axis_abbrev[1], i.unit, op.name.empty() ? "unnamed" : op.name, accuracy);
}

std::optional<std::shared_ptr<const CrsTransform>> open_crs(std::string_view code,
                                                            std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<std::shared_ptr<const CrsTransform>> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const auto normalised = normalise_code(code);
  if (!normalised)
    return fail(fmt::format("\"{}\" is not a coordinate system code such as EPSG:32635", code));

  // Declared before the PjPtr locals below, so that on an early return they are destroyed first
  // and the context last.
  auto impl = std::make_unique<CrsTransform::Impl>();
  impl->ctx = proj_context_create();
  if (!impl->ctx) return fail("PROJ could not start");
  proj_log_level(impl->ctx, PJ_LOG_NONE);
  // Without network access PROJ works only with the grids installed locally.
  proj_context_set_enable_network(impl->ctx, 0);
  PJ_CONTEXT* ctx = impl->ctx;
  const auto make = [ctx](PJ* p) { return PjPtr(p, PjDeleter{ctx}); };

  auto target = make(proj_create(ctx, normalised->c_str()));
  if (!target) return fail(fmt::format("PROJ does not know the coordinate system {}", *normalised));
  const PJ_TYPE type = proj_get_type(target.get());
  CrsInfo info;
  info.code = *normalised;
  if (type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS)
    info.kind = CrsKind::Geographic;
  else if (type == PJ_TYPE_PROJECTED_CRS)
    info.kind = CrsKind::Projected;
  else
    return fail(fmt::format(
        "{} is not a horizontal coordinate system (geographic or projected); heights are chosen "
        "with the geoid option",
        *normalised));
  if (const char* name = proj_get_name(target.get())) info.name = name;

  auto cs = make(proj_crs_get_coordinate_system(ctx, target.get()));
  if (!cs || proj_cs_get_axis_count(ctx, cs.get()) < 2)
    return fail(fmt::format("{} has no usable axes", *normalised));
  for (int i = 0; i < 2; ++i) {
    const char *name = nullptr, *abbrev = nullptr, *direction = nullptr, *unit = nullptr;
    double factor = 0.0;
    proj_cs_get_axis_info(ctx, cs.get(), i, &name, &abbrev, &direction, &factor, &unit, nullptr,
                          nullptr);
    info.axis_name[static_cast<std::size_t>(i)] = name ? name : "";
    info.axis_abbrev[static_cast<std::size_t>(i)] = abbrev ? abbrev : "";
    // Direction and unit are taken from the first axis alone. EPSG:32636 starts with east, so
    // northing_first stays false there.
    if (i == 0) {
      info.northing_first = direction && ascii_lower(direction) == "north";
      if (unit) info.unit = unit;
    }
  }

  // Promoted to 3-D so that a datum change carries the ellipsoidal height onto the target's
  // ellipsoid instead of passing it through unchanged.
  auto target3d = make(proj_crs_promote_to_3D(ctx, nullptr, target.get()));
  auto source = make(proj_create(ctx, "EPSG:4979"));
  if (!source) return fail("PROJ's database has no WGS 84 (is proj-data installed?)");
  // If the promotion gave nothing, the target is used as PROJ defined it. The operation does not
  // take over source or target, which are freed on return.
  impl->op = proj_create_crs_to_crs_from_pj(
      ctx, source.get(), target3d ? target3d.get() : target.get(), nullptr, nullptr);
  if (!impl->op)
    return fail(fmt::format("PROJ has no transformation from WGS 84 to {}", *normalised));
  // The constructor is private and reachable only through friendship, which rules out make_shared.
  return std::shared_ptr<const CrsTransform>(new CrsTransform(std::move(impl), std::move(info)));
}

}  // namespace corvane::core

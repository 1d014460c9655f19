/*
 * Gathers MSM messages that share an instant into whole epochs. Frames are decoded one after
 * another and merged by satellite and code into the current instant, which is closed when a
 * message says no more follow, when the time changes, or when the data ends. One call returns one
 * epoch, so a second one completed in the same step waits for the next call.
 */
#include "rinex/rtcm_stream.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "core/error.h"

namespace corvane::rinex {

namespace {

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("cannot read " + path.string());
  return bytes;
}

}  // namespace

RtcmObsStream::RtcmObsStream(const std::filesystem::path& path, core::GPSTime approx_time)
    : RtcmObsStream(read_bytes(path), approx_time) {}

// The frame reader must view the member, not the moved-from argument, so bytes_ has to be declared
// before frames_.
RtcmObsStream::RtcmObsStream(std::vector<std::uint8_t> bytes, core::GPSTime approx_time)
    : bytes_(std::move(bytes)), frames_(bytes_), ref_(approx_time) {}

// Closes the current instant even when it holds nothing; the result is false then and the output
// is left untouched.
bool RtcmObsStream::flush(EpochObs& out) {
  const bool any = !cur_.empty();
  if (any) {
    out.clear();
    out.time = cur_time_;
    out.flag = 0;
    for (auto& [sat, vals] : cur_) {
      out.begin_sat(sat);
      for (const auto& v : vals) out.add(v.code, v.obs);
    }
  }
  cur_.clear();
  open_ = false;
  return any;
}

bool RtcmObsStream::next(EpochObs& out) {
  if (pending_complete_) {
    pending_complete_ = false;
    if (flush(out)) return true;
  }
  RtcmFrame frame;
  while (frames_.next(frame)) {
    auto msg = decode_msm(frame.payload, frame.message, &lock_);
    if (!msg) continue;

    // The message's week: the reference's, moved by one when its seconds lie more than half a
    // week away, so a log crossing the week boundary stays in order.
    int week = ref_.week();
    // With the reference at 604799 s and a message at 0 s, the difference is -604799, so the week
    // goes up by one. The reference then follows each message, which lets a log span many weeks.
    const double d = msg->tow - ref_.tow();
    if (d > 302400.0) --week;
    if (d < -302400.0) ++week;
    const core::GPSTime t = core::GPSTime::from_week_tow(week, msg->tow);
    ref_ = t;

    bool produced = false;
    // A new time closes the previous instant even if its final message never came.
    if (open_ && std::abs(t - cur_time_) > 1e-6) produced = flush(out);
    if (!open_) {
      open_ = true;
      cur_time_ = t;
    }
    for (const SatObs& s : msg->obs.sats) {
      auto it =
          std::find_if(cur_.begin(), cur_.end(), [&](const auto& p) { return p.first == s.sat; });
      if (it == cur_.end()) {
        cur_.emplace_back(s.sat, std::vector<CodedObs>{});
        it = cur_.end() - 1;
      }
      for (const CodedObs& co : msg->obs.obs(s)) {
        auto same = std::find_if(it->second.begin(), it->second.end(),
                                 [&](const CodedObs& x) { return x.code == co.code; });
        // A repeated code replaces the earlier value, so a satellite holds each code once.
        if (same != it->second.end())
          *same = co;
        else
          it->second.push_back(co);
      }
    }
    if (!msg->multiple) {
      if (produced) {
        // Both the previous instant and this complete one are ready: hand out the previous one
        // now and keep this one for the next call.
        pending_complete_ = true;
        return true;
      }
      if (flush(out)) return true;
      continue;
    }
    // The new instant stays open here and collects the messages still to come.
    if (produced) return true;
  }
  return flush(out);
}

std::vector<EpochObs> RtcmObsStream::epochs() {
  std::vector<EpochObs> all;
  EpochObs e;
  while (next(e)) all.push_back(e);
  return all;
}

}  // namespace corvane::rinex
